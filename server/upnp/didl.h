#pragma once
// DIDL-Lite writing for Browse and Search, and the file URL of a track.

#include <string>
#include <string_view>

namespace server {

// "file://" + the percent-encoded UTF-8 path: an absolute POSIX path keeps
// its own leading "/", a path without one (a drive path) gets "file:///".
// Backslashes become "/"; letters, digits and "-./:_~" stay, every other
// byte is "%" + two upper-case hex digits.
std::string file_url_from_path(std::u16string_view path);

std::string didl_date(const std::string& text);
std::string didl_duration(double seconds);

}  // namespace server

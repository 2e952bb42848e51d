#pragma once
// Small text helpers the platform layer and everything above it share.

#include <string>
#include <string_view>

namespace platform {

// The text without blanks, tabs, carriage returns and line feeds at both ends;
// a text of only those becomes empty.
std::string_view trim_view(std::string_view text);
std::string trim(std::string_view text);

}  // namespace platform

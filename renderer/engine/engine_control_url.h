#pragma once
// Whether a track comes from outside the local network (the "Delay streaming
// playback" pre-buffer and auto-pause apply to such tracks). The rules look
// through up to three levels of percent-encoding, so a local relay of a
// streaming service counts by the host of the URL it relays.

#include <string>

// The host of the last "http://" or "https://" URL in the text, lower-cased,
// without user information and port; looks through percent-encoding.
std::string track_url_host(const char* url);
// True for an empty host, "localhost", private and link-local addresses, names
// ending in ".local" and names without a dot.
bool track_host_is_local(const std::string& host);
// True when the URL's host is known and not local (a file URL never is).
bool track_is_streaming(const char* url);

#pragma once
// Whether a track comes from outside the local network (the "Delay streaming
// playback" pre-buffer and auto-pause apply to such tracks). The rules look
// through up to three levels of percent-encoding, so a local relay of a
// streaming service counts by the host of the URL it relays.

#include <cstdint>
#include <string>

// The host of the last "http://" or "https://" URL in the text, lower-cased,
// without user information and port; looks through percent-encoding.
std::string track_url_host(const char* url);
// True for an empty host, "localhost", private and link-local addresses, names
// ending in ".local" and names without a dot.
bool track_host_is_local(const std::string& host);
// True when the URL's host is known and not local (a file URL never is).
bool track_is_streaming(const char* url);

// This PC's own addresses that services listening only for its programs sit
// behind: loopback (127.0.0.0/8) and the unspecified block (0.0.0.0/8: a
// connect to 0.0.0.0 reaches this PC, and the rest of the block is no host of
// any network). The address is in network order.
bool ipv4_is_loopback_or_unspecified(uint32_t address);
// True when the host of a URL, as written, is such an address without any
// look-up: "localhost" and names below it, an IPv4 address in any form the
// resolver reads as a number ("127.1", "2130706433", "0x7f.1", "0"), or the
// IPv6 loopback or unspecified address (brackets allowed), also mapped from
// IPv4. A name that resolves there is only found by resolving it.
bool host_is_loopback_literal(const std::string& host);

#pragma once
// Local play of the media server's tracks: a track URL of the media server on
// this PC ("http://" host [":" port] "/media/" + 16 hexadecimal digits + "." +
// extension) is played from the file itself when the server names it. The
// engine host caches the answers (engine_host.h, local_play_url); this is the
// lookup it asks.

#include <string>
#include <vector>

// The "file:///" address of the track's file, or "" to play the URL itself (the
// reason is logged as a warning). No request is made for a URL that is not the
// media server's on this PC; the request is bounded by 250 ms.
std::string local_play_lookup(const std::string& url);

// The 16-digit media id of a path "/media/<id>.<ext>"; false for anything else.
bool media_id_from_path(const std::string& path, std::string* id);
// "localhost", an address beginning "127.", or one of this PC's IPv4 addresses.
bool host_is_this_pc(const std::string& host);
// The same against a given list of this PC's addresses.
bool host_is_this_pc_of(const std::string& host, const std::vector<std::string>& addresses);
// The local path of a "file:///" address (percent escapes decoded); "" when it
// is no such address.
std::string local_file_url_path(const std::string& url);

// Makes local_play_lookup the engine host's lookup (the run sequence).
void local_play_install();

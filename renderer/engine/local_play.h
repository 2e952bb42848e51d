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
// media server's on this PC (its host is this PC and its port the media
// server's); the request is bounded by 250 ms. An answer that names no file of
// the media server's music folders is not taken.
std::string local_play_lookup(const std::string& url);

// The 16-digit media id of a path "/media/<id>.<ext>"; false for anything else.
bool media_id_from_path(const std::string& path, std::string* id);
// "localhost", a dotted IPv4 address in 127.0.0.0/8, or one of this PC's
// IPv4 addresses.
bool host_is_this_pc(const std::string& host);
// The same against a given list of this PC's addresses.
bool host_is_this_pc_of(const std::string& host, const std::vector<std::string>& addresses);
// The local path of a "file:///" address (percent escapes decoded); "" when it
// is no such address.
std::string local_file_url_path(const std::string& url);

// Makes local_play_lookup the engine host's lookup (the run sequence).
void local_play_install();

// The media server on this PC as its settings file gives it
// (local_media_server_ini_path): its HTTP port and music folders. A file that
// is missing or cannot be read gives the server's defaults (port 9400, no
// folders). Read afresh on every call, so that a change on the server's
// setup page counts at once.
struct LocalMediaServer {
  int httpPort = 9400;
  std::vector<std::string> folders;  // as written in the file
};
LocalMediaServer local_media_server();
// "<data folder>/Orvik Server/OrvikServer.ini".
std::string local_media_server_ini_path();

// Whether a "file:" URL may be played: it names a regular file whose real
// path (every link resolved) lies inside one of the media server's music
// folders. Control points pass on the media server's file:/// URLs; any other
// local file is refused, whether it exists or not. The path is read as the
// engine reads it (file_url_to_path).
bool local_file_offered(const std::string& url);
// The same against given music folders.
bool local_file_offered_in(const std::string& url, const std::vector<std::string>& folders);

// Whether a track URL may lead the engine to this PC's loopback address: only
// the media server's own track URL, "http://" + "localhost" or a dotted
// 127.x.x.x address + ":" + the media server's port + "/media/" + 16
// hexadecimal digits + "." + an extension. Any other URL on loopback would let
// a control point make the renderer probe and send requests to services that
// listen only for this PC's own programs.
bool local_play_loopback_allowed(const std::string& url);
// The same for a given media server port.
bool local_play_loopback_allowed_for(const std::string& url, int media_server_port);

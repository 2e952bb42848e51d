#pragma once
// The media formats the server serves: MIME types, DLNA content features and
// protocolInfo per AudioKind (library/entry.h maps extensions to kinds).

#include <cstdint>
#include <string>

namespace server {

// "audio/x-flac" and the like; "application/octet-stream" for kind 0 and
// unknown kinds.
const char* audio_format_mime(uint32_t kind);
// "DLNA.ORG_PN=MP3;" for MP3, then "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=0170...".
std::string dlna_content_features(uint32_t kind);
// "http-get:*:" + MIME + ":" + content features.
std::string dlna_protocol_info(uint32_t kind);
// The protocolInfo of FLAC, WAV, AIFF, DSF, DSDIFF, MP3, MP4, joined by ",".
std::string cm_source_protocol_info();

}  // namespace server

/*
 * Maps an audio kind to its MIME type and builds from it the DLNA protocol text used for each
 * track and for the server's list of formats.
 */
#include "server/upnp/dlna_profile.h"

#include "server/library/entry.h"

namespace server {

namespace {
// Appended for every kind, so all formats announce the same abilities.
constexpr const char* kCommonFeatures = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
}

const char* audio_format_mime(uint32_t kind) {
  switch (kind) {
    case library::kWav: return "audio/wav";
    case library::kFlac: return "audio/x-flac";
    case library::kAiff: return "audio/x-aiff";
    case library::kDsf: return "audio/x-dsf";
    case library::kDsdiff: return "audio/x-dff";
    case library::kMp3: return "audio/mpeg";
    case library::kMp4: return "audio/mp4";
    default: return "application/octet-stream";
  }
}

// MP3 is the only kind that names a profile; the others start directly with the common part.
std::string dlna_content_features(uint32_t kind) {
  std::string out = kind == library::kMp3 ? "DLNA.ORG_PN=MP3;" : "";
  return out + kCommonFeatures;
}

std::string dlna_protocol_info(uint32_t kind) {
  return std::string("http-get:*:") + audio_format_mime(kind) + ":" + dlna_content_features(kind);
}

std::string cm_source_protocol_info() {
  // A format added to the MIME switch must be added here too, or it is not announced.
  static const uint32_t kOrder[] = {library::kFlac, library::kWav, library::kAiff, library::kDsf,
                                    library::kDsdiff, library::kMp3, library::kMp4};
  std::string out;
  for (uint32_t kind : kOrder) {
    if (!out.empty()) out += ',';
    out += dlna_protocol_info(kind);
  }
  return out;
}

}  // namespace server

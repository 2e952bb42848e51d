// libFuzzer target: bytes on the engine pipes. Messages are taken apart as
// both ends do (requests by the child, replies, events and start reports by
// the host) and each payload is read with the decoder its kind calls for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "renderer/engine/engine_protocol.h"

namespace {

void read_payload(const EngineMessage& m) {
  switch (m.kind) {
    case ENGINE_SET_URI:
    case ENGINE_SET_NEXT_URI: {
      const EngineTrack t = engine_track_decode(m.payload);
      const EngineTrack again = engine_track_decode(engine_track_encode(t.uri, t.contentType, t.durationMs));
      if (again.uri != t.uri || again.contentType != t.contentType || again.durationMs != t.durationMs)
        __builtin_trap();
      break;
    }
    case ENGINE_REPLY: {
      PayloadReader r(m.payload);
      (void)payload_get_u32(r);
      const std::string_view data = payload_after_u32(m.payload);
      EngineStatus status;
      if (engine_status_decode(data, &status)) {
        EngineStatus again;
        if (!engine_status_decode(engine_status_encode(status), &again)) __builtin_trap();
      }
      (void)payload_get_string(r);
      break;
    }
    case ENGINE_STARTED:
    case ENGINE_START_FAILED:
      (void)engine_start_report_decode(m.kind, m.payload);
      break;
    default: {
      PayloadReader r(m.payload);
      while (r.remaining() > 0) {
        (void)payload_get_u32(r);
        (void)payload_get_string(r);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (;;) {
    EngineMessage message;
    size_t consumed = 0;
    if (engine_message_parse(bytes, &message, &consumed) != EngineParse::complete) break;
    if (consumed < kEngineHeaderBytes || consumed > bytes.size()) __builtin_trap();
    read_payload(message);
    bytes.remove_prefix(consumed);
  }
  return 0;
}

// libFuzzer target: a GENA request head as the event port reads it, with its
// CALLBACK URLs and the host check a SUBSCRIBE goes through.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/gena_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kGenaHeadMax + kGenaRecvChunk) return 0;  // the port stops reading there
  const std::string head(reinterpret_cast<const char*>(data), size);
  (void)gena_head_complete(head);
  const GenaRequest request = gena_parse_request(head);
  for (const auto& [name, value] : request.headers) {
    std::string url;
    if (gena_callback_url(value, url)) {
      if (url.find_first_of("\r\n") != std::string::npos) __builtin_trap();
      // host part of http://host:port/path
      std::string host = url;
      size_t scheme = host.find("://");
      if (scheme != std::string::npos) host = host.substr(scheme + 3);
      host = host.substr(0, host.find_first_of(":/"));
      uint32_t address = 0;
      (void)ipv4_parse(host, address);
      (void)gena_callback_host_allowed(host, "192.168.1.20", GenaSubnet{0xC0A80100u, 0xFFFFFF00u});
      (void)gena_callback_host_allowed(host, "127.0.0.1", std::nullopt);
    }
    (void)gena_reply_text(412, {{"SID", value}}, "");
  }
  return 0;
}

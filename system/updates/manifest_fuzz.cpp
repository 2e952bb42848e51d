// libFuzzer target: what the website sends: a signed envelope (its base64 and
// DER signature readers) and a manifest document, read as the online check
// reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "system/updates/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  updates::ManifestKey key;
  // A point on P-256 (the generator), so that signatures reach OpenSSL.
  updates::manifest_key_parse(
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
      &key);
  std::string payload;
  (void)updates::signed_envelope_open(key, text, &payload);
  std::string bytes;
  (void)updates::base64_decode(text, &bytes);
  (void)updates::ecdsa_p256_verify(key, "message", text);
  updates::UpdateManifest m;
  if (updates::update_manifest_parse(text, &m)) {
    updates::CheckContext c;
    c.product = "renderer";
    c.version = "0.4.12";
    (void)updates::update_availability(c, m);
  }
  return 0;
}

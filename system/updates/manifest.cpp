/*
 * Asks the update website for the current release and decides whether it offers this program
 * something newer. The answer carries a signed envelope: its payload is decoded, checked against
 * an ECDSA P-256 key and only then parsed as a manifest. The manifest must be for this platform
 * and name a complete installer before it counts as valid, and only a valid one can lead to an
 * offer. Failures are kept apart as a call error, a bad signature or a problem text, so a caller
 * can report each one differently.
 */
#include "system/updates/manifest.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "system/updates/web_client.h"

namespace updates {

// Fixed at compile time. The same text is sent to the website and compared exactly with the
// manifest's platform, so both sides must spell it alike.
const char* manifest_platform() {
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-x86_64";
#endif
}

// Takes exactly 128 hex digits, upper or lower case, as 64 bytes. The key is cleared first and
// written only on success, so a failed parse leaves it all zero, which ecdsa_p256_verify refuses.
bool manifest_key_parse(const std::string& hex, ManifestKey* key) {
  key->fill(0);
  if (hex.size() != 128) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ManifestKey k{};
  for (size_t i = 0; i < 64; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make one byte: "3f" gives 3 * 16 + 15 = 63.
    k[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  *key = k;
  return true;
}

// Null when the value is not an object or has no such member; with duplicate names the first one
// wins. The pointer refers into the object and lasts only as long as it does.
const JsonValue* json_find_member(const JsonValue& object, const std::string& name) {
  if (object.type != JSON_OBJECT) return nullptr;
  for (const auto& m : object.members)
    if (m.name == name) return &m.value;
  return nullptr;
}

double json_get_number(const JsonValue& object, const std::string& name, double fallback) {
  const JsonValue* v = json_find_member(object, name);
  return v && v->type == JSON_NUMBER ? v->number : fallback;
}

// An ok result means only that the call left no error text. A refused signature or an invalid
// manifest does not clear it, so callers must also look at signature_bad, manifest.valid and
// manifest_problem.
CheckResult website_startup_call(const CheckContext& context) {
  CheckResult result;
  if (context.website_base.empty()) {
    result.error = kNoUpdateWebsite;
    return result;
  }
  const std::string body = "{\"product\":" + json_write_string(context.product) +
                           ",\"version\":" + json_write_string(context.version) +
                           ",\"platform\":" + json_write_string(manifest_platform()) + "}";
  JsonValue answer = website_post(context.website_base, "startup", body, &result.error);
  // Without an object there is nothing to open; the error is whatever website_post stored.
  if (answer.type != JSON_OBJECT) return result;
  const std::string envelope = json_get_string(answer, "manifest_file");
  std::string payload;
  if (!envelope.empty()) {
    if (signed_envelope_open(context.manifest_key, envelope, &payload))
      update_manifest_parse(payload, &result.manifest, &result.manifest_problem);
    else
      result.signature_bad = true;
  }
  result.ok = result.error.empty();
  return result;
}

// The signature covers the decoded payload bytes, not their base64 text. The payload is handed out
// only after it verifies, so on false the caller's string is unchanged.
bool signed_envelope_open(const ManifestKey& key, const std::string& envelope, std::string* payload) {
  JsonValue v;
  if (!json_parse(envelope, v) || v.type != JSON_OBJECT) return false;
  std::string data, sig;
  if (!base64_decode(json_get_string(v, "payload"), &data)) return false;
  if (!base64_decode(json_get_string(v, "sig"), &sig)) return false;
  if (!ecdsa_p256_verify(key, data, sig)) return false;
  *payload = data;
  return true;
}

bool base64_decode(const std::string& text, std::string* bytes) {
  // Standard alphabet with padding; line breaks and blanks between groups are
  // allowed, as the usual encoders write them.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean.push_back(c);
  // Empty text is refused rather than decoded to nothing, so an envelope with an empty payload or
  // signature fails here.
  if (clean.empty() || clean.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + static_cast<size_t>(k)];
      if (c == '=') {
        // Padding may stand only in the last group and only in its third and fourth place, so each
        // group yields at least one byte.
        if (!last || k < 2) return false;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad) return false;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return false;
    }
    // Four 6-bit values make 24 bits, cut into up to three bytes. "TWFu" is 19, 22, 5, 46, which
    // gives 0x4D616E, or "Man"; "TQ==" has two pads and yields only "M".
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  *bytes = std::move(out);
  return true;
}

namespace {

// One DER INTEGER of the signature into a 32-byte big-endian field.
bool der_integer(const std::string& sig, size_t& pos, uint8_t field[32]) {
  if (pos + 2 > sig.size() || static_cast<uint8_t>(sig[pos]) != 0x02) return false;
  size_t len = static_cast<uint8_t>(sig[pos + 1]);
  pos += 2;
  if (len == 0 || pos + len > sig.size()) return false;
  size_t start = pos;
  const size_t end = pos + len;
  while (start < end && sig[start] == 0) ++start;
  // DER puts a zero byte before a number whose top bit is set, so a 32-byte value may arrive as 33
  // bytes. Leading zeros are therefore dropped before the size is judged.
  const size_t significant = end - start;
  if (significant > 32) return false;
  std::fill(field, field + 32, 0);
  // Aligned to the right: with 31 significant bytes the first goes to field[1] and field[0] stays
  // 0.
  for (size_t i = 0; i < significant; ++i) field[32 - significant + i] = static_cast<uint8_t>(sig[start + i]);
  // Moved past this number, so that the next call reads s directly after r.
  pos = end;
  return true;
}

// Builds an OpenSSL key from the raw coordinates, or returns null when a step fails. The caller
// frees the key.
EVP_PKEY* p256_public_key(const ManifestKey& key) {
  uint8_t point[65];
  // 0x04 marks an uncompressed point: this byte, then 32 bytes of X and 32 of Y, 65 in all.
  point[0] = 0x04;
  std::copy(key.begin(), key.end(), point + 1);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  EVP_PKEY* pkey = nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  // Reached on success and failure alike; these free functions accept null for what was never
  // made.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return pkey;
}

}  // namespace

// True only when sig is a DER signature of the message's SHA-256 digest under this key. Malformed
// input and OpenSSL failures return false just as a mismatch does.
bool ecdsa_p256_verify(const ManifestKey& key, const std::string& message, const std::string& sig) {
  bool any = false;
  // An all-zero key stands for no key, as manifest_key_parse leaves it after a failure, and
  // nothing verifies against it.
  for (uint8_t b : key) any = any || b != 0;
  if (!any) return false;
  // The signature's own DER is read strictly here; OpenSSL is then handed a
  // fresh encoding of r and s, never the bytes as they came.
  if (sig.size() < 2 || static_cast<uint8_t>(sig[0]) != 0x30) return false;
  size_t pos = 2;
  size_t len = static_cast<uint8_t>(sig[1]);
  // Lengths below 0x80 stand in the byte itself; 0x81 means that one more byte holds the length.
  // Two 33-byte integers with their headers take 70 bytes, so longer forms are not needed.
  if (len == 0x81) {
    if (sig.size() < 3) return false;
    len = static_cast<uint8_t>(sig[2]);
    pos = 3;
  } else if (len >= 0x80) {
    return false;
  }
  // The sequence must fill the signature exactly, so extra bytes after it are refused.
  if (len + pos != sig.size()) return false;
  uint8_t r[32], s[32];
  if (!der_integer(sig, pos, r) || !der_integer(sig, pos, s) || pos != sig.size()) return false;

  std::string digest;
  {
    Sha256 h;
    if (!h.update(message.data(), message.size()) || !h.finish(&digest)) return false;
  }
  ECDSA_SIG* es = ECDSA_SIG_new();
  BIGNUM* br = BN_bin2bn(r, 32, nullptr);
  BIGNUM* bs = BN_bin2bn(s, 32, nullptr);
  // On success ECDSA_SIG_set0 takes over br and bs, and ECDSA_SIG_free later releases them. Until
  // then they are still owned here and must be freed one by one.
  if (!es || !br || !bs || ECDSA_SIG_set0(es, br, bs) != 1) {
    ECDSA_SIG_free(es);
    BN_free(br);
    BN_free(bs);
    return false;
  }
  // Null makes i2d_ECDSA_SIG allocate the buffer, which is why it is released with OPENSSL_free
  // below.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  if (der_len <= 0) return false;
  bool ok = false;
  EVP_PKEY* pkey = p256_public_key(key);
  if (pkey) {
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // EVP_PKEY_verify takes the finished digest and does not hash again. It gives 0 for a mismatch
    // and a negative value for an error, so only 1 counts.
    if (vctx && EVP_PKEY_verify_init(vctx) == 1)
      ok = EVP_PKEY_verify(vctx, der, static_cast<size_t>(der_len),
                           reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_free(pkey);
  }
  OPENSSL_free(der);
  return ok;
}

// A value that is not an object leaves the entry as it was.
void update_entry_parse(const JsonValue& value, UpdateEntry* entry) {
  if (value.type != JSON_OBJECT) return;
  entry->suite = json_get_string(value, "suite");
  entry->url = json_get_string(value, "url");
  entry->sha256 = json_get_string(value, "sha256");
  const double n = json_get_number(value, "size", 0);
  // JSON numbers arrive as doubles, and converting one outside the range of uint64_t is undefined.
  // Zero, negative and NaN become 0, too large becomes the maximum, and fractions are cut: 0.5
  // also ends as 0, which the manifest check treats as no size.
  if (!(n > 0) || std::isnan(n))
    entry->size = 0;
  else if (n >= 18446744073709551615.0)
    entry->size = std::numeric_limits<uint64_t>::max();
  else
    entry->size = static_cast<uint64_t>(n);
}

namespace {

// A text of the manifest as a log line shows it: quoted, and cut when long.
std::string shown(const std::string& text) {
  constexpr size_t kShownMax = 64;
  return text.size() <= kShownMax ? json_write_string(text) : json_write_string(text.substr(0, kShownMax)) + "...";
}

// Every reason why a manifest for this platform is not valid.
std::string faults_of(const UpdateManifest& m, const JsonValue& document) {
  // These tests mirror the condition for m.valid in update_manifest_parse. Change both together,
  // or an invalid manifest could be reported without a reason.
  std::vector<std::string> why;
  if (m.suite.empty()) why.push_back("no suite version");
  if (m.date.empty()) why.push_back("no release date");
  const JsonValue* installer = json_find_member(document, "installer");
  if (!installer || installer->type != JSON_OBJECT) {
    why.push_back("no installer");
  } else {
    if (m.installer.url.empty()) why.push_back("the installer has no url");
    if (m.installer.sha256.empty())
      why.push_back("the installer has no sha256");
    else if (m.installer.sha256.size() != 64)
      why.push_back("the installer's sha256 has " + std::to_string(m.installer.sha256.size()) +
                    " characters, not 64");
    // A size that is there but unusable also ends as 0, so the document itself is asked which of
    // the two messages fits.
    if (m.installer.size == 0)
      why.push_back(json_find_member(*installer, "size") ? "the installer's size is not a number of bytes above 0"
                                                         : "the installer has no size");
  }
  std::string text;
  for (const std::string& w : why) text += (text.empty() ? "" : "; ") + w;
  return text;
}

}  // namespace

// Returns whether the manifest is valid, and otherwise puts the reasons in problem, which may be
// null. A payload that is not an object leaves the manifest untouched; in the other cases it is
// overwritten, even when it is not valid.
bool update_manifest_parse(const std::string& payload, UpdateManifest* manifest, std::string* problem) {
  auto say = [problem](std::string text) {
    if (problem) *problem = std::move(text);
  };
  JsonValue v;
  if (!json_parse(payload, v) || v.type != JSON_OBJECT) {
    say("it is not a JSON object");
    return false;
  }
  UpdateManifest m;
  m.platform = json_get_string(v, "platform");
  // Checked before the rest, so a manifest for another platform is reported as that alone. Only
  // its platform is filled in.
  if (m.platform != manifest_platform()) {
    say(m.platform.empty() ? std::string("it names no platform (this computer takes \"") + manifest_platform() + "\")"
                           : "it is for " + shown(m.platform) + ", not \"" + manifest_platform() + "\"");
    *manifest = m;
    return false;
  }
  m.suite = json_get_string(v, "suite");
  m.date = json_get_string(v, "date");
  m.notes = json_get_string(v, "notes");
  m.notes_url = json_get_string(v, "notes_url");
  // Entries of the wrong type are skipped here and in the list of changes, and do not make the
  // manifest invalid.
  if (const JsonValue* p = json_find_member(v, "products"); p && p->type == JSON_OBJECT)
    for (const auto& member : p->members)
      if (member.value.type == JSON_STRING) m.products[member.name] = member.value.string;
  if (const JsonValue* c = json_find_member(v, "changed"); c && c->type == JSON_ARRAY)
    for (const auto& item : c->items)
      if (item.type == JSON_STRING) m.changed.push_back(item.string);
  if (const JsonValue* e = json_find_member(v, "installer")) update_entry_parse(*e, &m.installer);
  if (const JsonValue* e = json_find_member(v, "previous")) update_entry_parse(*e, &m.previous);
  // Products, changes, notes and the previous installer are optional and play no part in validity.
  m.valid = !m.suite.empty() && !m.date.empty() && !m.installer.url.empty() && m.installer.sha256.size() == 64 &&
            m.installer.size != 0;
  if (!m.valid) say(faults_of(m, v));
  *manifest = m;
  return m.valid;
}

// Offers an update only when a valid manifest lists this product with a version that compares as 1
// against the running one. In all other cases the default offer is returned.
OfferedUpdate update_availability(const CheckContext& record, const UpdateManifest& manifest) {
  OfferedUpdate offer;
  if (!manifest.valid) return offer;
  auto it = manifest.products.find(record.product);
  if (it == manifest.products.end()) return offer;
  if (version_compare(it->second, record.version) != 1) return offer;
  offer.info.available = true;
  offer.info.version = it->second;
  // The suite's version is kept beside the product's own, since the two are separate numbers in
  // the manifest.
  offer.suite = manifest.suite;
  offer.info.date = manifest.date;
  offer.info.notes = manifest.notes;
  offer.info.notes_url = manifest.notes_url;
  offer.info.changed = manifest.changed;
  return offer;
}

}  // namespace updates

#pragma once
// The signed update manifest: the "startup" call that fetches it, the signed
// envelope with its ECDSA P-256 signature, the manifest's parser and the
// comparison that turns a manifest into an offered update.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace updates {

// The manifest's platform for this build: "linux-x86_64" or "linux-arm64".
const char* manifest_platform();

using ManifestKey = std::array<uint8_t, 64>;  // X then Y, big-endian

// 128 hex digits into a key; false (key zeroed) for anything else.
bool manifest_key_parse(const std::string& hex, ManifestKey* key);

struct UpdateEntry {
  std::string suite;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
};

struct UpdateManifest {
  bool valid = false;
  std::string suite;
  std::string date;
  std::string notes;
  std::string notes_url;
  std::map<std::string, std::string> products;
  std::vector<std::string> changed;
  UpdateEntry installer;
  UpdateEntry previous;
  std::string platform;
};

// What one check needs to know about the installed product.
struct CheckContext {
  std::string product;
  std::string version;
  std::string release_date;
  std::string updater_path;
  std::string website_base;
  ManifestKey manifest_key{};
};

struct CheckResult {
  bool ok = false;
  // An envelope came whose signature did not verify (the call is still ok).
  bool signature_bad = false;
  // What is wrong with a manifest whose signature verified but that cannot
  // be used (the call is still ok).
  std::string manifest_problem;
  std::string error;
  UpdateManifest manifest;
};

// An offered update (the shared record plus the manifest's suite version).
struct OfferedUpdate {
  UpdateInfo info;
  std::string suite;
};

// The error of a check without a website address; no request is made.
inline constexpr const char* kNoUpdateWebsite = "no update website is set";

CheckResult website_startup_call(const CheckContext& context);
bool signed_envelope_open(const ManifestKey& key, const std::string& envelope, std::string* payload);
bool base64_decode(const std::string& text, std::string* bytes);
bool ecdsa_p256_verify(const ManifestKey& key, const std::string& message, const std::string& der_signature);
// True when the manifest is valid; otherwise, when problem is not null, what
// is wrong with it, every fault found, joined by "; " (for instance "the
// installer's sha256 has 63 characters, not 64").
bool update_manifest_parse(const std::string& payload, UpdateManifest* manifest, std::string* problem = nullptr);
void update_entry_parse(const JsonValue& value, UpdateEntry* entry);
OfferedUpdate update_availability(const CheckContext& record, const UpdateManifest& manifest);
const JsonValue* json_find_member(const JsonValue& object, const std::string& name);
double json_get_number(const JsonValue& object, const std::string& name, double fallback);

}  // namespace updates

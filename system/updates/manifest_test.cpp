/*
 * Tries the readers of what the website sends, from the inside outwards: DER signature, signed
 * envelope, base64, key, manifest fields, the offered update, and last a whole HTTPS call to a
 * local site. The tests on the fixture share one folder of keys, made with the openssl tool before
 * the first of them runs; the plain tests need no keys. The signature test takes a real signature
 * apart into r and s and builds altered encodings around them, so a row can differ from a good
 * signature in one respect. The table tests name each row in their failure messages.
 */
#include "system/updates/manifest.h"

#include <gtest/gtest.h>

#include "system/updates/testing/test_site.h"

namespace updates {
namespace {

using updates_test::base64;

// r and s of a DER signature, as 32-byte fields.
bool split_signature(const std::string& der, std::string* r, std::string* s) {
  // Skips the 0x30 tag and a single length byte. One byte is enough for P-256: two integers of at
  // most 35 bytes each, tag and length included, make 70, and the short form reaches 127.
  size_t pos = 2;
  auto one = [&](std::string* out) {
    // The content can be 33 bytes long (a zero in front of a high bit) or shorter than 32 (leading
    // zeros dropped), so zeros are stripped and then padded back to 32. Callers must pass a P-256
    // signature, whose r and s fit that width.
    size_t len = static_cast<uint8_t>(der[pos + 1]);
    std::string v = der.substr(pos + 2, len);
    pos += 2 + len;
    while (!v.empty() && v[0] == 0) v.erase(0, 1);
    *out = std::string(32 - v.size(), '\0') + v;
  };
  // Comes before the first use of the lambda, which indexes into the text without checking its
  // length.
  if (der.size() < 8 || static_cast<uint8_t>(der[0]) != 0x30) return false;
  one(r);
  one(s);
  // Both integers together must use up the text exactly; bytes left over mean that the fields were
  // not where they were expected.
  return pos == der.size();
}

// The length is one byte in the short form, so the content must stay below 128 bytes. A content of
// 33 bytes gives 02 21 and then the content.
std::string integer(const std::string& content) {
  return std::string("\x02", 1) + static_cast<char>(content.size()) + content;
}

// The minimal DER INTEGER of a 32-byte field (a zero in front when the high
// bit is set).
std::string minimal(std::string field) {
  while (field.size() > 1 && field[0] == 0 && !(static_cast<uint8_t>(field[1]) & 0x80)) field.erase(0, 1);
  // DER integers are signed, so a first byte of 0x80 or more would read as negative. A field
  // starting 90 grows to 33 bytes, one starting 00 90 stays as it is, and one starting 00 05
  // shrinks to 31.
  if (static_cast<uint8_t>(field[0]) & 0x80) field.insert(0, 1, '\0');
  return field;
}

// Wraps the body without looking at it, so a test can put a broken integer or a trailing byte
// inside a sequence whose length is right. The body must stay below 128 bytes, as in integer().
std::string sequence(const std::string& body) { return std::string("\x30", 1) + static_cast<char>(body.size()) + body; }

class ManifestTest : public ::testing::Test {
 protected:
  // Runs once for the whole fixture, because making the keys starts several openssl processes. The
  // tests only read the shared keys, so their order does not matter.
  static void SetUpTestSuite() {
    dir_ = new std::string(updates_test::temp_folder("manifest"));
    pki_ = new updates_test::TestPki;
    ASSERT_TRUE(pki_->make(*dir_));
  }
  // The folder goes first: the command is built from *dir_, which is deleted afterwards.
  static void TearDownTestSuite() {
    updates_test::run("rm -rf '" + *dir_ + "'");
    delete pki_;
    delete dir_;
  }
  static std::string* dir_;
  static updates_test::TestPki* pki_;
};
std::string* ManifestTest::dir_ = nullptr;
updates_test::TestPki* ManifestTest::pki_ = nullptr;

TEST_F(ManifestTest, SignatureVectors) {
  const std::string message = "{\"platform\":\"linux-x86_64\",\"suite\":\"0.4.13\"}";
  const std::string der = pki_->sign(message);
  std::string r, s;
  ASSERT_TRUE(split_signature(der, &r, &s));
  // The tool's signature is rebuilt from its two numbers, so the rows below can alter one part and
  // keep the rest. That the rebuilt form verifies is a row of its own, without which the refusals
  // would prove little.
  const std::string ri = integer(minimal(r)), si = integer(minimal(s));
  const std::string good = sequence(ri + si);
  std::string flipped = message;
  // Turns the "t" of "platform" into "u": the smallest change to the message, one bit, must
  // already break the signature.
  flipped[5] ^= 1;
  ManifestKey zero{};
  // The low 32 bytes are still the right r. A reader that cut the number down to 32 bytes would
  // accept it, so the row fails unless the width is checked.
  std::string r33 = std::string(1, '\x01') + r;  // 33 significant bytes
  // The accepted rows show how far the reader is lenient: extra zeros in front of r and the long
  // length form 0x81 pass. The form 0x82 is refused although it states the same length.
  struct Case {
    const char* what;
    std::string sig;
    std::string msg;
    bool want;
    bool zero_key = false;
  } cases[] = {
      {"as signed", der, message, true},
      {"re-encoded minimal", good, message, true},
      {"r with extra leading zeros", sequence(integer(std::string(2, '\0') + r) + si), message, true},
      {"long-form length 0x81", std::string("\x30\x81", 2) + static_cast<char>((ri + si).size()) + ri + si, message, true},
      {"long-form length 0x82", std::string("\x30\x82\x00", 3) + static_cast<char>((ri + si).size()) + ri + si,
       message, false},
      {"r of 33 significant bytes", sequence(integer(r33) + si), message, false},
      {"a byte after s", sequence(ri + si + std::string(1, '\0')), message, false},
      {"a byte after the sequence", good + std::string(1, '\0'), message, false},
      {"sequence length too long", std::string("\x30", 1) + static_cast<char>((ri + si).size() + 1) + ri + si, message,
       false},
      {"truncated", good.substr(0, good.size() - 1), message, false},
      {"only the header", good.substr(0, 2), message, false},
      {"one byte", good.substr(0, 1), message, false},
      {"empty", "", message, false},
      {"not a sequence", std::string("\x31", 1) + good.substr(1), message, false},
      {"r not an integer", sequence(std::string("\x03", 1) + ri.substr(1) + si), message, false},
      {"zero-length r", sequence(std::string("\x02\x00", 2) + si), message, false},
      {"r and s swapped", sequence(si + ri), message, false},
      {"message changed by one byte", good, flipped, false},
      {"key of zeros", good, message, false, true},
  };
  // The key of zeros is not a point on the curve, so even the good signature must fail with it.
  for (const auto& c : cases)
    EXPECT_EQ(ecdsa_p256_verify(c.zero_key ? zero : pki_->key(), c.msg, c.sig), c.want) << c.what;
}

// The signature covers the decoded payload, not its base64 text. The first refusal pairs a valid
// signature with another payload, the second has a payload that is not base64, and the third is
// JSON but not an object.
TEST_F(ManifestTest, EnvelopeOpens) {
  const std::string payload = "{\"a\":1}";
  std::string out;
  EXPECT_TRUE(signed_envelope_open(pki_->key(), pki_->envelope(payload), &out));
  EXPECT_EQ(out, payload);
  std::string other;
  const std::string sig = base64(pki_->sign(payload));
  EXPECT_FALSE(signed_envelope_open(pki_->key(), "{\"payload\":\"" + base64("{\"a\":2}") + "\",\"sig\":\"" + sig + "\"}",
                                    &other));
  EXPECT_FALSE(signed_envelope_open(pki_->key(), "{\"payload\":\"***\",\"sig\":\"" + sig + "\"}", &other));
  EXPECT_FALSE(signed_envelope_open(pki_->key(), "[]", &other));
  // The same string went through all three refusals, so a payload that failed must not have been
  // handed out.
  EXPECT_EQ(other, "");
}

// Line breaks inside the text are skipped, but padding is required: "aGVsbG8=" reads as "hello"
// and the same text without "=" is refused. Empty text, "=" in the middle and foreign characters
// are refused too.
TEST(Base64, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"aGVsbG8=", true, "hello"}, {"aGVsbG8h", true, "hello!"}, {"aGVs\nbG8=", true, "hello"},
      {"aA==", true, "h"},         {"", false, ""},             {"aGVsbG8", false, ""},
      {"aGV=bG8=", false, ""},     {"a===", false, ""},         {"aGVs*G8=", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(base64_decode(c.in, &out), c.ok) << c.in;
    // The output is compared only for accepted rows; what a refused text leaves in it is not laid
    // down here.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(ManifestKey, Parse) {
  ManifestKey k;
  // 126 digits and "0F" make the full 128, so the last pair lands in byte 63, and upper-case
  // digits count. The refusals below are one digit short, and the right length with a letter that
  // is no hex digit.
  EXPECT_TRUE(manifest_key_parse(std::string(126, 'a') + "0F", &k));
  EXPECT_EQ(k[63], 0x0f);
  EXPECT_FALSE(manifest_key_parse(std::string(127, 'a'), &k));
  EXPECT_FALSE(manifest_key_parse(std::string(127, 'a') + "g", &k));
}

TEST(ManifestParse, Table) {
  const std::string sha(64, 'a');
  const std::string p = manifest_platform();
  // The installer is inserted as raw JSON, so a row can pass "[1]" in place of an object. Any
  // extra members must start with their own comma.
  auto doc = [&](const std::string& platform, const std::string& installer, const std::string& extra = "") {
    return "{\"platform\":\"" + platform + "\",\"suite\":\"0.4.13\",\"date\":\"2026-12-01\",\"installer\":" +
           installer + extra + "}";
  };
  // The size is also raw JSON: "\"12\"" makes it a string, and empty text leaves the member out,
  // which has a different message from a size of 0.
  auto inst = [&](const std::string& url, const std::string& hash, const std::string& size) {
    return "{\"suite\":\"0.4.13\",\"url\":\"" + url + "\",\"sha256\":\"" + hash + "\"" +
           (size.empty() ? "" : ",\"size\":" + size) + "}";
  };
  const std::string good = inst("https://x/setup", sha, "1234");
  // The problem texts are compared whole, so a change of wording or of the order of the faults
  // shows here. Text quoted from the manifest is cut: a platform of 100 characters is shown as its
  // first 64 and "...".
  struct Case {
    const char* what;
    std::string payload;
    bool valid;
    std::string problem;  // what the log is told
  } cases[] = {
      {"good", doc(p, good), true, ""},
      {"another platform", doc("windows-x64", good), false, "it is for \"windows-x64\", not \"" + p + "\""},
      {"platform with a trailing blank", doc(p + " ", good), false, "it is for \"" + p + " \", not \"" + p + "\""},
      {"no platform", "{\"suite\":\"0.4.13\"}", false, "it names no platform (this computer takes \"" + p + "\")"},
      {"a long platform", doc(std::string(100, 'p'), good), false,
       "it is for \"" + std::string(64, 'p') + "\"..., not \"" + p + "\""},
      {"sha256 of 63", doc(p, inst("https://x/setup", std::string(63, 'a'), "1")), false,
       "the installer's sha256 has 63 characters, not 64"},
      {"sha256 of 65", doc(p, inst("https://x/setup", std::string(65, 'a'), "1")), false,
       "the installer's sha256 has 65 characters, not 64"},
      {"sha256 empty", doc(p, inst("https://x/setup", "", "1")), false, "the installer has no sha256"},
      {"size 0", doc(p, inst("https://x/setup", sha, "0")), false,
       "the installer's size is not a number of bytes above 0"},
      {"size missing", doc(p, inst("https://x/setup", sha, "")), false, "the installer has no size"},
      {"size negative", doc(p, inst("https://x/setup", sha, "-5")), false,
       "the installer's size is not a number of bytes above 0"},
      {"size a string", doc(p, inst("https://x/setup", sha, "\"12\"")), false,
       "the installer's size is not a number of bytes above 0"},
      {"url empty", doc(p, inst("", sha, "1")), false, "the installer has no url"},
      {"installer not an object", doc(p, "[1]"), false, "no installer"},
      {"several faults", "{\"platform\":\"" + p + "\",\"installer\":" + inst("", std::string(63, 'a'), "0") + "}",
       false,
       "no suite version; no release date; the installer has no url; the installer's sha256 has 63 characters, "
       "not 64; the installer's size is not a number of bytes above 0"},
      {"not JSON", "{", false, "it is not a JSON object"},
      {"an array", "[1]", false, "it is not a JSON object"},
  };
  for (const auto& c : cases) {
    // A new manifest and problem for each row, so nothing is carried over from the row before. The
    // good row also requires the problem to stay empty.
    UpdateManifest m;
    std::string problem;
    EXPECT_EQ(update_manifest_parse(c.payload, &m, &problem), c.valid) << c.what;
    EXPECT_EQ(m.valid, c.valid) << c.what;
    EXPECT_EQ(problem, c.problem) << c.what;
  }
  UpdateManifest m;
  ASSERT_TRUE(update_manifest_parse(
      doc(p, inst("https://x/setup", sha, "1234.9"),
          ",\"products\":{\"renderer\":\"0.4.13\",\"server\":7,\"renderer\":\"0.4.14\"},\"changed\":[\"a\",3,\"b\"],"
          "\"previous\":{\"suite\":\"0.4.12\",\"url\":\"https://x/prev\",\"sha256\":\"" +
              sha + "\",\"size\":99}"),
      &m));
  // A fractional size is cut, not rounded: 1234.9 gives 1234. Of the products, 7 is dropped
  // because it is not a string and the second "renderer" replaces the first, which leaves one
  // entry; the 3 in "changed" is dropped likewise.
  EXPECT_EQ(m.installer.size, 1234u);
  EXPECT_EQ(m.products.size(), 1u);
  EXPECT_EQ(m.products["renderer"], "0.4.14");
  EXPECT_EQ(m.changed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.previous.suite, "0.4.12");
  EXPECT_EQ(m.previous.size, 99u);
}

// The offer compares the installed version with the manifest's entry for that product. 0.4.12 is
// offered 0.4.13, while an equal version gets nothing.
TEST(Availability, NewerSuiteOnly) {
  UpdateManifest m;
  m.valid = true;
  m.suite = "0.4.13";
  m.products["suite"] = "0.4.13";
  CheckContext c;
  c.product = "suite";
  c.version = "0.4.12";
  OfferedUpdate o = update_availability(c, m);
  EXPECT_TRUE(o.info.available);
  EXPECT_EQ(o.info.version, "0.4.13");
  c.version = "0.4.13";
  EXPECT_FALSE(update_availability(c, m).info.available);
  c.product = "Suite";  // exact names
  // 0.4.1 is older than 0.4.13, so only the spelling of the product can hold the offer back. The
  // version stays for the next check, where only the manifest's validity can.
  c.version = "0.4.1";
  EXPECT_FALSE(update_availability(c, m).info.available);
  m.valid = false;
  c.product = "suite";
  EXPECT_FALSE(update_availability(c, m).info.available);
}

TEST_F(ManifestTest, StartupCall) {
  WebSettings s;
  // The local site's certificate comes from the test's own authority, so the web client has to be
  // told to accept that one before the first call.
  s.ca_file = pki_->ca_pem;
  web_settings_set(s);
  updates_test::TestSite site(*pki_);
  ASSERT_TRUE(site.ok());
  CheckContext c;
  c.product = "renderer";
  c.version = "0.4.12";
  c.website_base = site.base();
  c.manifest_key = pki_->key();

  // An answer without a manifest is an answer all the same.
  site.set_startup("{\"other\":1}");
  // The call is ok as soon as the website answers properly; whether a manifest came with the
  // answer is told separately by manifest.valid.
  CheckResult r = website_startup_call(c);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.manifest.valid);
  EXPECT_EQ(site.last_body(), std::string("{\"product\":\"renderer\",\"version\":\"0.4.12\",\"platform\":\"") +
                                  manifest_platform() + "\"}");

  const std::string doc = updates_test::manifest_json("0.4.13", "https://x/setup", std::string(64, 'b'), 10);
  // The envelope is itself JSON text and travels as a string member, so it has to be escaped once
  // more here.
  site.set_startup("{\"manifest_file\":" + json_write_string(pki_->envelope(doc)) + "}");
  r = website_startup_call(c);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.manifest.valid);
  EXPECT_FALSE(r.signature_bad);
  EXPECT_EQ(r.manifest.suite, "0.4.13");

  // Signed, but not usable: the call is ok and says why.
  site.set_startup("{\"manifest_file\":" +
                   json_write_string(pki_->envelope(
                       updates_test::manifest_json("0.4.13", "https://x/setup", std::string(63, 'b'), 10))) +
                   "}");
  r = website_startup_call(c);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.manifest.valid);
  EXPECT_EQ(r.manifest_problem, "the installer's sha256 has 63 characters, not 64");

  // Signed with another key.
  updates_test::TestPki other;
  // The same document under a second key pair: nothing but the signer differs from the call that
  // succeeded above.
  ASSERT_TRUE(other.make(updates_test::temp_folder("other")));
  site.set_startup("{\"manifest_file\":" + json_write_string(other.envelope(doc)) + "}");
  r = website_startup_call(c);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.manifest.valid);
  EXPECT_TRUE(r.signature_bad);
  updates_test::run("rm -rf '" + other.dir + "'");

  // One failure is queued and the call fails, so it was not repeated: a second request would have
  // got the normal answer. The error carries the message from the answer's body and the HTTP
  // status.
  site.fail_next({503});
  r = website_startup_call(c);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Orvik Audio website: not now (HTTP 503)");
  // Puts the default settings back, so that later tests do not go on with this test's authority,
  // whose files are removed with the fixture.
  web_settings_set(WebSettings{});
}

}  // namespace
}  // namespace updates

/*
 * Makes random SIDs, turns a subscription into one TAB-separated line and back, and counts an
 * address's live subscriptions. The writer and the reader must agree on the order and form of the
 * seven fields, and the reader checks all of them before it changes its outputs. Nothing here
 * locks, so callers guard any table they share.
 */
#include "common/gena_subscription.h"

#include <random>
#include <vector>

#include "platform/random.h"

namespace {

// The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be negative
// and pass for control characters.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Control characters (TAB, CR and LF among them) become blanks.
std::string without_controls(std::string text) {
  for (char& c : text)
    if (is_control(c)) c = ' ';
  return text;
}

bool has_control(const std::string& text) {
  for (char c : text)
    if (is_control(c)) return true;
  return false;
}

// All decimal digits, at least one, after an optional "-" when allowed.
bool parse_decimal(const std::string& text, bool allow_minus, uint64_t limit, bool& negative, uint64_t& value) {
  size_t i = 0;
  negative = allow_minus && !text.empty() && text[0] == '-';
  if (negative) ++i;
  // No digits at all is an error, so "-" alone fails. Twenty digits are enough for any 64-bit
  // value; leading zeros count towards them.
  if (i == text.size() || text.size() - i > 20) return false;
  value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying so that value cannot overflow. With limit 4294967295 and value
    // 429496729, a next digit 5 gives exactly the limit and passes, while 6 fails.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool word_chars(const std::string& text) {
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

std::string gena_new_sid() {
  static const char digits[] = "0123456789abcdef";
  unsigned char bytes[16];
  if (!platform::random_bytes(bytes, sizeof bytes)) {
    // The system's generator failed (it does not on any kernel we run on):
    // the library's own non-deterministic source rather than no SID.
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string sid;
  sid.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Each byte gives two digits, so dashes before bytes 4, 6, 8 and 10 make groups of 8-4-4-4-12:
    // 32 digits and 4 dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) sid += '-';
    sid += digits[bytes[i] >> 4];
    sid += digits[bytes[i] & 15u];
  }
  return sid;
}

// Only the user agent is cleaned. The other text fields go out as they are, and the reader turns
// down a line in which they hold a control character.
std::string gena_subscription_line(const std::string& sid, const Subscription& sub) {
  return sid + '\t' + sub.callbackUrl + '\t' + sub.service + '\t' + (sub.standardEventing ? "1" : "0") + '\t' +
         std::to_string(sub.expiry) + '\t' + std::to_string(sub.seq) + '\t' + without_controls(sub.userAgent) +
         "\r\n";
}

bool gena_parse_subscription_line(const std::string& line, std::string& sid, Subscription& sub) {
  std::string text = line;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = text.find('\t', start);
    // Empty fields are kept, so a line that ends in a TAB still has its seventh field, an empty
    // user agent.
    fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 7) return false;
  for (const std::string& f : fields)
    if (has_control(f)) return false;
  const std::string& callback = fields[1];
  if (fields[0].empty() || fields[0].find(' ') != std::string::npos || callback.empty() ||
      callback.find(' ') != std::string::npos || !word_chars(fields[2]) || (fields[3] != "0" && fields[3] != "1"))
    return false;
  bool negative = false, seq_negative = false;
  uint64_t expiry = 0, seq = 0;
  if (!parse_decimal(fields[4], true, static_cast<uint64_t>(INT64_MAX), negative, expiry) ||
      !parse_decimal(fields[5], false, UINT32_MAX, seq_negative, seq))
    return false;
  // Outputs are first touched here, so a rejected line leaves sid and sub as they were. subscriber
  // is reset to empty, as the line does not carry it.
  sid = fields[0];
  sub = Subscription{};
  sub.callbackUrl = callback;
  sub.service = fields[2];
  sub.standardEventing = fields[3] == "1";
  // expiry is at most INT64_MAX, so the negation cannot overflow.
  sub.expiry = negative ? -static_cast<int64_t>(expiry) : static_cast<int64_t>(expiry);
  sub.seq = static_cast<uint32_t>(seq);
  sub.userAgent = fields[6];
  return true;
}

// Walks the whole table. A subscription whose expiry equals now still counts as live.
size_t gena_subscriptions_of(const std::map<std::string, Subscription>& table, const std::string& subscriber,
                             int64_t now) {
  size_t n = 0;
  for (const auto& [sid, sub] : table)
    if (sub.subscriber == subscriber && sub.expiry >= now) ++n;
  return n;
}

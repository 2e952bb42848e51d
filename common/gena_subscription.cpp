#include "common/gena_subscription.h"

#include <random>
#include <vector>

namespace {

std::mt19937& sid_generator() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

std::string without_line_breaks(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return text;
}

// Leading decimal number with an optional sign; 0 when there is none. Values
// beyond the type's range saturate.
int64_t leading_int64(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t value = 0;
  const uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > limit) {
      value = limit;
      break;
    }
  }
  if (negative) return value == 9223372036854775808ull ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

uint32_t leading_uint32(const std::string& text) {
  uint64_t value = 0;
  for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::string gena_new_sid() {
  static const char digits[] = "0123456789abcdef";
  std::mt19937& g = sid_generator();
  std::string sid;
  sid.reserve(36);
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) sid += '-';
    sid += digits[g() & 15u];
  }
  return sid;
}

std::string gena_subscription_line(const std::string& sid, const Subscription& sub) {
  return sid + '\t' + sub.callbackUrl + '\t' + sub.service + '\t' + (sub.standardEventing ? "1" : "0") + '\t' +
         std::to_string(sub.expiry) + '\t' + std::to_string(sub.seq) + '\t' + without_line_breaks(sub.userAgent) +
         "\r\n";
}

bool gena_parse_subscription_line(const std::string& line, std::string& sid, Subscription& sub) {
  std::string text = line;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::vector<std::string> fields;
  size_t start = 0;
  for (int i = 0; i < 6; ++i) {
    size_t tab = text.find('\t', start);
    if (tab == std::string::npos) return false;
    fields.push_back(text.substr(start, tab - start));
    start = tab + 1;
  }
  sid = fields[0];
  sub = Subscription{};
  sub.callbackUrl = fields[1];
  sub.service = fields[2];
  sub.standardEventing = fields[3] == "1";
  sub.expiry = leading_int64(fields[4]);
  sub.seq = leading_uint32(fields[5]);
  sub.userAgent = text.substr(start);
  return true;
}

/*
 * Trims text by narrowing a view, so trim_view's result lives no longer than the caller's
 * characters, while trim returns a copy.
 */
#include "platform/text.h"

namespace platform {

namespace {
constexpr std::string_view kBlanks = " \t\r\n";
}  // namespace

std::string_view trim_view(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

}  // namespace platform

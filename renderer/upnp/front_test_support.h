#pragma once
// Helpers of the HTTP front, SOAP and SSDP tests: capturing the log, a
// temporary folder, and a small well-formedness check for the XML we write.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"

namespace front_test {

// Sends the log (standard error) to a file while it lives, logging on.
class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/orvik-front-log-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    log_configure(false, true);
  }
  ~LogCapture() {
    log_configure(false, false);
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::remove(path_.c_str());
  }
  std::string text() const {
    fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }

 private:
  std::string path_;
  int saved_ = -1;
};

// A folder under /tmp removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/orvik-front-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
  }

 private:
  std::string path_;
};

// The first byte at which the text stops being characters XML 1.0 allows in
// UTF-8 (C0 controls but tab, line feed and carriage return; surrogates;
// U+FFFE and U+FFFF; anything that is not well-formed UTF-8), or npos.
inline size_t xml_char_problem_at(const std::string& t) {
  size_t i = 0;
  while (i < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) return i;
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return i;
    if (i + n > t.size()) return i;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return i;
      cp = cp << 6 | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return i;
    i += n;
  }
  return std::string::npos;
}

// Checks what a conforming parser would reject in the documents we write:
// characters XML does not allow, one root element, every tag closed in order,
// attribute values quoted, no stray "<" or "&" in text. Returns "" when fine,
// else the first problem.
inline std::string xml_problem(const std::string& doc) {
  if (size_t bad = xml_char_problem_at(doc); bad != std::string::npos)
    return "a character XML does not allow at " + std::to_string(bad);
  std::vector<std::string> open;
  size_t i = 0;
  bool root_seen = false;
  if (doc.rfind("<?xml", 0) == 0) {
    i = doc.find("?>");
    if (i == std::string::npos) return "unterminated declaration";
    i += 2;
  }
  auto name_byte = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-' || c == '.'; };
  while (i < doc.size()) {
    char c = doc[i];
    if (c == '&') {
      size_t semi = doc.find(';', i);
      std::string ref = semi == std::string::npos ? "" : doc.substr(i, semi - i + 1);
      if (ref != "&amp;" && ref != "&lt;" && ref != "&gt;" && ref != "&quot;" && ref != "&apos;")
        return "stray & at " + std::to_string(i);
      i = semi + 1;
      continue;
    }
    if (c != '<') {
      if (open.empty() && !std::isspace(static_cast<unsigned char>(c))) return "text outside the root at " + std::to_string(i);
      ++i;
      continue;
    }
    size_t gt = doc.find('>', i);
    if (gt == std::string::npos) return "unterminated tag at " + std::to_string(i);
    std::string tag = doc.substr(i + 1, gt - i - 1);
    if (tag.find('<') != std::string::npos) return "< inside a tag at " + std::to_string(i);
    bool closing = !tag.empty() && tag[0] == '/';
    bool empty = !tag.empty() && tag.back() == '/';
    size_t p = closing ? 1 : 0;
    size_t n0 = p;
    while (p < tag.size() && name_byte(tag[p])) ++p;
    std::string name = tag.substr(n0, p - n0);
    if (name.empty()) return "tag without name at " + std::to_string(i);
    if (closing) {
      if (open.empty() || open.back() != name) return "unbalanced </" + name + "> at " + std::to_string(i);
      open.pop_back();
    } else {
      // Attributes: name="value" pairs separated by blanks.
      std::string rest = tag.substr(p, tag.size() - p - (empty ? 1 : 0));
      size_t q = 0;
      while (q < rest.size()) {
        if (std::isspace(static_cast<unsigned char>(rest[q]))) {
          ++q;
          continue;
        }
        size_t eq = rest.find('=', q);
        if (eq == std::string::npos || eq + 1 >= rest.size() || rest[eq + 1] != '"')
          return "unquoted attribute in <" + name + ">";
        size_t close_quote = rest.find('"', eq + 2);
        if (close_quote == std::string::npos) return "unterminated attribute in <" + name + ">";
        q = close_quote + 1;
      }
      if (open.empty() && root_seen) return "second root <" + name + ">";
      root_seen = true;
      if (!empty) open.push_back(name);
    }
    i = gt + 1;
  }
  if (!open.empty()) return "unclosed <" + open.back() + ">";
  if (!root_seen) return "no root element";
  return "";
}

}  // namespace front_test

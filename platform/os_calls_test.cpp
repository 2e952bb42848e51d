// Outside platform/, product code reaches sockets, readiness waits and the
// resolver only through this layer. Tests and their support headers may use
// the system's calls themselves.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The system calls this layer stands in for there.
const std::set<std::string> kWrapped = {
    "socket",       "socketpair",    "connect",    "bind",        "listen",      "accept",
    "accept4",      "send",          "sendto",     "sendmsg",     "sendmmsg",    "recv",
    "recvfrom",     "recvmsg",       "recvmmsg",   "shutdown",    "setsockopt",  "getsockopt",
    "getsockname",  "getpeername",   "poll",       "ppoll",       "select",      "pselect",
    "epoll_create", "epoll_create1", "epoll_ctl",  "epoll_wait",  "epoll_pwait", "eventfd",
    "getaddrinfo",  "freeaddrinfo",  "getnameinfo", "gai_strerror", "gethostbyname", "gethostbyname2",
    "gethostbyaddr",
};

// The source with comments, string and character literals blanked (line
// breaks kept, so that line numbers hold).
std::string code_only(const std::string& text) {
  std::string out = text;
  size_t i = 0;
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < out.size(); ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  while (i < text.size()) {
    if (text.compare(i, 2, "//") == 0) {
      const size_t end = text.find('\n', i);
      blank(i, end == std::string::npos ? text.size() : end);
      i = end == std::string::npos ? text.size() : end;
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? text.size() : end + 2;
      blank(i, stop);
      i = stop;
    } else if (text[i] == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
      const size_t open = text.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const size_t end = text.find(close, open);
      const size_t stop = end == std::string::npos ? text.size() : end + close.size();
      blank(i, stop);
      i = stop;
    } else if (text[i] == '"' || text[i] == '\'') {
      const char quote = text[i];
      size_t k = i + 1;
      while (k < text.size() && text[k] != quote && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
      blank(i, k + 1);
      i = k + 1;
    } else {
      ++i;
    }
  }
  return out;
}

bool product_source(const fs::path& p) {
  const std::string name = p.filename().string();
  const std::string ext = p.extension().string();
  if (ext != ".cpp" && ext != ".h") return false;
  if (name.find("_test") != std::string::npos || name.find("_fuzz") != std::string::npos) return false;
  return p.string().find("/testdata/") == std::string::npos;
}

// Calls of wrapped functions in one file: "file:line: name". A member call
// (x.send, p->connect), a qualified name (Pool::shutdown) and a declaration
// (void shutdown(), socket_t socket() const) are not calls of the system's
// function, nor are plain calls of a name the file declares or defines
// itself; "::name(" always is.
std::vector<std::string> wrapped_calls(const fs::path& file, const std::string& shown) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string code = code_only(buffer.str());
  static const std::regex use(R"(([A-Za-z_]\w*\s+|[.>:]\s*|)?\b([A-Za-z_]\w*)\s*\()");
  static const std::set<std::string> call_words = {"return", "else", "do", "throw", "co_return", "case"};
  std::set<std::string> own;
  struct Use {
    std::string name;
    size_t at;
    bool global;  // "::name("
  };
  std::vector<Use> calls;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), use); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2];
    if (!kWrapped.count(name)) continue;
    std::string before = (*it)[1];
    while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back()))) before.pop_back();
    const size_t at = static_cast<size_t>(it->position(2));
    if (before == ":") {
      // "::name(" alone is the global function; "Type::name(" is not.
      size_t k = static_cast<size_t>(it->position(1));
      while (k > 0 && std::isspace(static_cast<unsigned char>(code[k - 1]))) --k;
      const bool global = k == 0 || code[k - 1] != ':' ? false
                          : (k < 2 || !(std::isalnum(static_cast<unsigned char>(code[k - 2])) || code[k - 2] == '_'));
      if (global)
        calls.push_back({name, at, true});
      else
        own.insert(name);  // a member of the file's own: its plain calls are the member's
      continue;
    }
    if (before == "." || before == ">") continue;
    if (!before.empty() && !call_words.count(before)) {
      own.insert(name);  // a declaration or definition of the file's own
      continue;
    }
    calls.push_back({name, at, false});
  }
  std::vector<std::string> found;
  for (const Use& c : calls) {
    if (!c.global && own.count(c.name)) continue;
    const size_t line = 1 + static_cast<size_t>(std::count(code.begin(), code.begin() + static_cast<long>(c.at), '\n'));
    found.push_back(shown + ":" + std::to_string(line) + ": " + c.name);
  }
  return found;
}

TEST(OsCalls, SocketsWaitsAndTheResolverOnlyThroughPlatform) {
  const fs::path root = ORVIK_SOURCE_DIR;
  std::vector<std::string> found;
  size_t files = 0;
  for (const char* folder : {"common", "renderer", "server", "system", "updater"}) {
    ASSERT_TRUE(fs::is_directory(root / folder)) << folder;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || !product_source(entry.path())) continue;
      ++files;
      for (std::string& f : wrapped_calls(entry.path(), fs::relative(entry.path(), root).string())) found.push_back(f);
    }
  }
  EXPECT_GT(files, 100u);
  std::string list;
  for (const std::string& f : found) list += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "system calls that platform/ wraps, made outside it:" << list;
}

// The scan itself, on the forms the tree has.
TEST(OsCalls, TheScanTellsCallsFromLookAlikes) {
  struct Case {
    const char* code;
    size_t calls;
  } cases[] = {
      {"int fd = socket(AF_INET, SOCK_STREAM, 0);", 1},
      {"if (::listen(fd, 8) != 0) return;", 1},
      {"return getaddrinfo(h, nullptr, &hints, &found);", 1},
      {"(void)send(fd, p, n, MSG_NOSIGNAL);", 1},
      {"n = recv (fd, buf, sizeof buf, 0);", 1},
      {"pool->shutdown(); pool.shutdown(); WorkerPool::shutdown();", 0},
      {"void shutdown();\nbool listen(const std::string& host, int port);", 0},
      {"socket_t socket() const override { return fd_; }", 0},
      {"bool bind(Lib& l) { return true; }\nbool ok = bind(lib) && bind(lib);", 0},
      {"Pool::~Pool() { shutdown(); }\nvoid Pool::shutdown() {}", 0},
      {"bool Server::listen(int p) { ::listen(fd, 1024); return true; }", 1},
      {"// shutdown(fd, SHUT_RDWR) wakes the reader\n/* poll(&p, 1, 0) */", 0},
      {"log(\"could not connect (\" + why + \")\");", 0},
      {"std::regex r(R\"(poll\\((\\d+)\\))\");", 0},
      {"platform::tcp_send(fd, p, n, &err); tcp_poll(&w, 1, 0, &err);", 0},
      {"env.manager->connect(false, nullptr);", 0},
  };
  const fs::path file = fs::temp_directory_path() / "orvik-os-calls-scan.cpp";
  for (const Case& c : cases) {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << c.code;
    }
    EXPECT_EQ(wrapped_calls(file, "x").size(), c.calls) << c.code;
  }
  fs::remove(file);
}

}  // namespace

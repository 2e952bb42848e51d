/*
 * Gives tests a folder that deletes itself, standard error redirected into a file, a polling wait,
 * and a loopback server whose replies a test callback writes. ScriptServer accepts on one thread
 * and serves each connection on its own: it reads the request head, records it, then calls the
 * handler once. The lists of threads, descriptors and requests are shared under one mutex. Its
 * destructor has to end accepting first, then unblock and join the connection threads. body_of and
 * range_from let a handler answer range requests with bytes a test can work out again.
 */
#pragma once
// Helpers shared by the engine's unit tests: a temporary folder, a capture of
// the engine log (standard error), and a bounded wait for a condition.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/orvik-engine-XXXXXX";
    const char* made = mkdtemp(name);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() {
    // The error_code form keeps remove_all from throwing inside a destructor.
    std::error_code ignored;
    // When mkdtemp fails, path_ is the shared /tmp itself, which must not be deleted.
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Engine log lines go to standard error with one write each; this points
// standard error at a file for the life of the capture.
class LogCapture {
 public:
  LogCapture() {
    file_ = dir_.path() + "/engine.log";
    // Text still buffered belongs to the old target, so it is flushed before the switch.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~LogCapture() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  std::string text() const {
    std::string out;
    FILE* f = fopen(file_.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }

 private:
  // Destroyed after the destructor body has run, so the folder goes only once standard error
  // points back at saved_.
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// Polls every millisecond until pred() holds or the time is up.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // Tested only after pred() has failed, so pred() runs at least once even with a zero limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- a scripted HTTP server on 127.0.0.1 (free port) ----------------------------

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  // Loops because one write may take only part of the data. False means the connection failed,
  // perhaps after some bytes went out; an empty string sends nothing and returns true.
  bool send(const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      long r = ssl ? SSL_write(ssl, data.data() + at, static_cast<int>(data.size() - at))
                   : ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (r <= 0) return false;
      at += static_cast<size_t>(r);
    }
    return true;
  }
};

class ScriptServer {
 public:
  using Handler = std::function<void(Conn& conn, const std::string& request, int index)>;

  explicit ScriptServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    a.sin_port = 0;
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    // Once the accept thread is gone, no thread or descriptor can be added behind the loop below.
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    // Joined without the lock, because serve() takes it before it ends.
    for (std::thread& t : threads) t.join();
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  std::string sni(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return i < sni_.size() ? sni_[i] : "?";
  }
  bool stopping() const { return stopping_; }

 private:
  void accept_loop() {
    int index = 0;
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> hold(lock_);
      open_fds_.push_back(fd);
      // index++ runs on the accept thread, so connections are numbered in the order they were
      // accepted.
      threads_.emplace_back([this, fd, i = index++] { serve(fd, i); });
    }
  }

  void serve(int fd, int index) {
    Conn conn;
    conn.fd = fd;
    std::string request;
    std::string sni = "";
    bool ok = true;
    if (tls_) {
      conn.ssl = SSL_new(tls_);
      SSL_set_fd(conn.ssl, fd);
      ok = SSL_accept(conn.ssl) == 1;
      const char* name = ok ? SSL_get_servername(conn.ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
      sni = name ? name : "";
    }
    // Reads up to the blank line that ends the head; a body is not waited for, though part of it
    // may arrive in the same read.
    while (ok && request.find("\r\n\r\n") == std::string::npos) {
      char buf[4096];
      long r = conn.ssl ? SSL_read(conn.ssl, buf, sizeof buf) : recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ok = false;
        break;
      }
      request.append(buf, static_cast<size_t>(r));
    }
    if (ok) {
      {
        // Recorded before the handler answers, so a client that has its reply finds its request
        // here. The two lists grow together, in the order heads are completed, which can differ
        // from index.
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request);
        sni_.push_back(sni);
      }
      handler_(conn, request, index);
    }
    if (conn.ssl) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    std::lock_guard<std::mutex> hold(lock_);
    // The entry is cleared under the lock before the close, so the destructor cannot shut down a
    // reused descriptor number.
    for (int& f : open_fds_)
      if (f == fd) f = -1;
    close(fd);
  }

  Handler handler_;
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex lock_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::vector<std::string> requests_;
  std::vector<std::string> sni_;
};

// Each byte depends only on its absolute position, so body_of(n, from) is the matching slice of a
// longer body: from 0 the bytes are 7, 38, 69, and body_of(2, 1) gives 38, 69.
inline std::string body_of(size_t n, size_t from = 0) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(((from + i) * 31 + 7) & 0xFF);
  return b;
}

// The first byte of a "Range: bytes=N-" line of a request, or -1.
inline long long range_from(const std::string& request) {
  size_t at = request.find("\r\nRange: bytes=");
  // 15 is the length of the searched text including its line break; atoll then stops at the "-".
  return at == std::string::npos ? -1 : atoll(request.c_str() + at + 15);
}

}  // namespace engine_test

#pragma once
// Between the virtual DAC's registry (virtual_dac.cpp) and its streams and
// volume (virtual_dac_stream.cpp). Not for use outside the virtual DAC.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <vector>
#include <memory>
#include <string>

#include "platform/ks_pin.h"
#include "platform/paths.h"
#include "platform/virtual_dac.h"

namespace platform::vdac {

// A device's hardware volume state; it belongs to the device (by id) for the
// life of the process.
struct VolumeState {
  double levelDb = 0;
  bool muted = false;
  bool initialised = false;
};

// The current declaration of a device (re-reading the file when it changed);
// false when it is not declared.
bool current_config(const std::string& id, VirtualDacConfig* out, bool* present);
bool is_present(const std::string& id);
// One exclusive stream per device: false when the device is taken.
bool claim_exclusive(const std::string& id);
void release_exclusive(const std::string& id);
// Runs f on a present device's declaration and volume state under the registry
// lock; AUDIO_E_DEVICE_INVALIDATED when the device is absent.
uint32_t with_volume(const std::string& id, const std::function<uint32_t(const VirtualDacConfig&, VolumeState&)>& f);

inline int64_t steady_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// --- capture files ---------------------------------------------------------

// One capture file (and its JSON sidecar) of an exclusive open.
class Capture {
 public:
  ~Capture() { close_file(); }

  bool open(const std::string& folder, const AudioFormat& f, bool withJson) {
    make_dirs(folder);
    unsigned next = 1;
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* e = readdir(dir)) {
        unsigned n = 0;
        char tail[8] = {0};
        if (std::sscanf(e->d_name, "capture-%u.%4s", &n, tail) == 2 && std::strcmp(tail, "wav") == 0 && n >= next)
          next = n + 1;
      }
      closedir(dir);
    }
    for (int tries = 0; tries < 1000; ++tries, ++next) {
      char name[32];
      std::snprintf(name, sizeof name, "capture-%04u", next);
      std::string base = path_join(folder, name);
      int fd = ::open((base + ".wav").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return false;
      }
      fd_ = fd;
      base_ = base;
      format_ = f;
      json_ = withJson;
      std::vector<uint8_t> h = virtual_dac_wav_header(f, 0);
      write_all(h.data(), h.size());
      lastHeaderNs_ = steady_ns();
      return true;
    }
    return false;
  }

  void append(const uint8_t* data, size_t bytes) {
    if (fd_ < 0) return;
    write_all(data, bytes);
    dataBytes_ += bytes;
    int64_t now = steady_ns();
    if (now - lastHeaderNs_ >= 500000000) {
      update_header();
      lastHeaderNs_ = now;
    }
  }

  void append_zeros(size_t bytes) {
    static const uint8_t zeros[4096] = {0};
    while (bytes > 0) {
      size_t n = std::min(bytes, sizeof zeros);
      append(zeros, n);
      bytes -= n;
    }
  }

  void finish(uint64_t frames, uint64_t underruns) {
    if (fd_ < 0) return;
    update_header();
    if (json_) {
      char buf[256];
      int n = std::snprintf(buf, sizeof buf,
                            "{\"frames\": %llu, \"underruns\": %llu, \"rate\": %u, \"channels\": %u, "
                            "\"containerBytes\": %u, \"validBits\": %u}\n",
                            static_cast<unsigned long long>(frames), static_cast<unsigned long long>(underruns),
                            format_.rate, format_.channels, format_.containerBits / 8, format_.validBits);
      std::string tmp = base_ + ".json.tmp";
      if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
        bool ok = std::fwrite(buf, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
        ok = std::fclose(f) == 0 && ok;
        if (!ok || std::rename(tmp.c_str(), (base_ + ".json").c_str()) != 0) std::remove(tmp.c_str());
      }
    }
    close_file();
  }

 private:
  void write_all(const uint8_t* p, size_t n) {
    while (n > 0 && !failed_) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        failed_ = true;  // a full disk ends the capture, never the stream
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  void update_header() {
    std::vector<uint8_t> h = virtual_dac_wav_header(format_, dataBytes_);
    ssize_t a = ::pwrite(fd_, h.data() + 4, 4, 4);
    ssize_t b = ::pwrite(fd_, h.data() + 64, 4, 64);
    (void)a;
    (void)b;
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::string base_;
  AudioFormat format_;
  bool json_ = false;
  bool failed_ = false;
  uint64_t dataBytes_ = 0;
  int64_t lastHeaderNs_ = 0;
};

std::unique_ptr<AudioClient> make_client(const std::string& id);
// The kernel-streaming filter of a device and its interface path.
std::shared_ptr<KsFilter> make_filter(const VirtualDacConfig& config);
std::string filter_path(const VirtualDacConfig& config);
std::unique_ptr<AudioVolume> make_volume(const std::string& id);

}  // namespace platform::vdac

// The engine soak's driver (bench/engine_soak.sh runs it). It plays one FLAC
// file through the real engine child ("OrvikRenderer --engine"), driven by the
// engine host as in the renderer, from an HTTP server on 127.0.0.1 into a
// virtual DAC on a real clock, and reports what the DAC's capture sidecar says
// about the playback (frames, underruns).
//
// The HTTP server runs in a process of its own (forked before any thread
// starts), so that the driver's own CPU time is the engine host's alone: the
// script counts it as the renderer parent's beside the engine child's.
//
// The engine child's memory and CPU figures are read by the script from
// outside: with --hold the driver prints "engine-soak: measure" once the
// playback is over and waits for a line on standard input before it stops the
// child, so that the child is still there to be measured.
//
//   engine_soak --track FILE.flac --work DIR [--renderer PATH] [--hold]
//               [--stream-mb N] [--output-mb N]
//
// Exit code 0 when the track played to its end and a capture holds it; 1 when
// the engine did not start, refused to play, reported an error, took too long
// or left no capture; 2 for bad arguments. Underruns are reported, not judged.

#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "renderer/engine/engine_host.h"
#include "renderer/foundation/config.h"
#include "renderer/foundation/settings_file.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string track;
  std::string work;
  std::string renderer;
  bool hold = false;
  int streamMb = 0;  // 0: the settings' default
  int outputMb = 0;
};

// What STREAMINFO says about the track.
struct TrackInfo {
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint64_t frames = 0;
};

// One closed capture, from its sidecar.
struct CaptureInfo {
  std::string name;
  uint64_t frames = 0;
  uint64_t underruns = 0;
  uint64_t rate = 0;
  uint64_t validBits = 0;
};

void say(const std::string& text) {
  std::cout << "engine-soak: " << text << std::endl;  // flushed: the script reads it line by line
}

int usage(const std::string& problem) {
  std::cerr << "engine_soak: " << problem << "\n"
            << "usage: engine_soak --track FILE.flac --work DIR [--renderer PATH] [--hold]"
               " [--stream-mb N] [--output-mb N]\n";
  return 2;
}

bool parse_mb(const std::string& text, int* out) {
  try {
    size_t used = 0;
    int v = std::stoi(text, &used);
    if (used != text.size() || v < 1) return false;
    *out = v;
    return true;
  } catch (...) {
    return false;
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

bool read_track_info(const std::string& path, TrackInfo* info) {
  std::ifstream f(path, std::ios::binary);
  unsigned char b[42] = {};
  if (!f.read(reinterpret_cast<char*>(b), sizeof b)) return false;
  // "fLaC", a metadata block header of type 0 (STREAMINFO), then its 34 bytes.
  if (b[0] != 'f' || b[1] != 'L' || b[2] != 'a' || b[3] != 'C' || (b[4] & 0x7F) != 0) return false;
  const unsigned char* s = b + 8;
  info->rate = (uint32_t(s[10]) << 12) | (uint32_t(s[11]) << 4) | (s[12] >> 4);
  info->channels = ((s[12] >> 1) & 0x07) + 1;
  info->bits = (((s[12] & 0x01) << 4) | (s[13] >> 4)) + 1;
  info->frames = (uint64_t(s[13] & 0x0F) << 32) | (uint64_t(s[14]) << 24) | (uint64_t(s[15]) << 16) |
                 (uint64_t(s[16]) << 8) | s[17];
  return info->rate != 0 && info->frames != 0;
}

uint64_t json_number(const std::string& text, const std::string& key) {
  size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + key.size() + 3, nullptr, 10);
}

// The closed capture with the most frames, or none. An open that only tested
// the device leaves a short capture of its own beside the playback's.
bool largest_capture(const fs::path& folder, CaptureInfo* best) {
  bool found = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".json") continue;
    std::string text = read_file(entry.path());
    CaptureInfo c;
    c.name = entry.path().filename().string();
    c.frames = json_number(text, "frames");
    c.underruns = json_number(text, "underruns");
    c.rate = json_number(text, "rate");
    c.validBits = json_number(text, "validBits");
    if (!found || c.frames > best->frames) *best = c;
    found = true;
  }
  return found;
}

std::string clock_text(uint64_t ms) {
  uint64_t s = ms / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                static_cast<unsigned long long>(s % 60));
  return buf;
}

// The child's log lines, relayed by the engine host into the settings' log file
// (the renderer's own log is not open here).
std::mutex g_log_lock;  // guards g_log
std::ofstream g_log;

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  g_log << line << '\n';
  g_log.flush();
}

// Plays the track; false with the reason said.
bool play_through(const std::string& url, const TrackInfo& track) {
  const uint64_t duration_ms = track.frames * 1000 / track.rate;
  engine_set_current(url, "audio/flac", static_cast<uint32_t>(duration_ms));
  int r = engine_play();
  if (r != 0) {
    say("the engine refused to play (result " + std::to_string(r) + ")");
    return false;
  }
  say("playing " + url + " (" + clock_text(duration_ms) + ")");

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(duration_ms) + std::chrono::seconds(120);
  auto next_report = start + std::chrono::seconds(60);
  bool started = false;
  while (std::chrono::steady_clock::now() < deadline) {
    EngineStatus st;
    engine_status(&st);
    if (st.error) {
      say("the engine reported an error at " + clock_text(st.positionMs));
      return false;
    }
    if (st.state == ENGINE_STATE_PLAYING) started = true;
    if (started && st.state == ENGINE_STATE_STOPPED) return true;
    if (std::chrono::steady_clock::now() >= next_report) {
      say(clock_text(st.positionMs) + " of " + clock_text(duration_ms) + " played");
      next_report += std::chrono::seconds(60);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  say("the playback did not end in time");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--track" && value(&o.track)) continue;
    if (a == "--work" && value(&o.work)) continue;
    if (a == "--renderer" && value(&o.renderer)) continue;
    if (a == "--hold") {
      o.hold = true;
      continue;
    }
    if (a == "--stream-mb" && value(&v) && parse_mb(v, &o.streamMb)) continue;
    if (a == "--output-mb" && value(&v) && parse_mb(v, &o.outputMb)) continue;
    return usage("bad argument: " + a);
  }
  if (o.track.empty() || o.work.empty()) return usage("--track and --work are needed");
  if (o.renderer.empty()) o.renderer = platform::path_join(platform::executable_dir(), "OrvikRenderer");
  if (!fs::exists(o.renderer)) return usage("no renderer at " + o.renderer);

  TrackInfo track;
  if (!read_track_info(o.track, &track)) return usage("not a FLAC file with a length: " + o.track);

  const fs::path work = fs::absolute(o.work);
  // The engine fetches from this PC's loopback only the media server's own
  // tracks, so the server below plays the media server: the track is served
  // under a media id ("/media/" + 16 hexadecimal digits + its extension) from
  // the media server's port, which its settings file names.
  const fs::path media = fs::absolute(o.work) / "media";
  const std::string served = "00000000000050a1" + fs::path(o.track).extension().string();
  fs::create_directories(media);
  std::error_code link_error;
  fs::remove(media / served, link_error);
  fs::create_symlink(fs::absolute(o.track), media / served, link_error);
  if (link_error) return usage("cannot link the track into " + media.string() + ": " + link_error.message());
  const fs::path capture = work / "capture";
  const fs::path settings_dir = work / "ProgramData" / "Orvik Audio" / "Orvik Renderer";
  fs::create_directories(capture);
  fs::create_directories(settings_dir);
  setenv("ProgramData", (work / "ProgramData").c_str(), 1);

  const fs::path dacs = work / "virtual-dacs.ini";
  write_file(dacs,
             "[Soak DAC]\nid=soak-dac-1\nusb=1\n"
             "rates=44100,48000,88200,96000,176400,192000\nformats=16,24,32/24,32\n"
             "periodFrames=480\nvolume=-100,0,0.5\nmute=1\npresent=1\n"
             "capture=" + capture.string() + "\nclock=real\n");
  setenv("ORVIK_VIRTUAL_DACS", dacs.c_str(), 1);

  // The core placement is the shipped one (the settings file has no say in it).
  std::string audio = "[Audio]\noutputDevice=Soak DAC\nidleTimeoutSec=1\n";
  if (o.streamMb) audio += "streamBufMb=" + std::to_string(o.streamMb) + "\n";
  if (o.outputMb) audio += "outputBufMb=" + std::to_string(o.outputMb) + "\n";
  const fs::path ini = settings_dir / "OrvikRenderer.ini";
  write_file(ini, "[UPnP]\nudn=uuid:00000000-0000-4000-8000-00000000500a\n" + audio +
                      "[Logging]\nlogFile=" + (work / "engine.log").string() +
                      "\nengineLogLevel=2\n"
                      "[DAC Soak DAC]\nbackendPriority=wasapi\nlatencyMs=80\n");
  g_log.open(work / "engine.log", std::ios::app);

  httplib::Server server;
  server.set_mount_point("/media", media.string());
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    say("no port for the HTTP server on 127.0.0.1");
    return 1;
  }
  fs::create_directories(work / "ProgramData" / "Orvik Audio" / "Orvik Server");
  write_file(work / "ProgramData" / "Orvik Audio" / "Orvik Server" / "OrvikServer.ini",
             "[UPnP]\nhttpPort=" + std::to_string(port) + "\n");
  std::fflush(nullptr);
  const pid_t server_pid = fork();
  if (server_pid < 0) {
    say("could not start the HTTP server process");
    return 1;
  }
  if (server_pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    server.listen_after_bind();
    _exit(0);
  }

  EngineHostHooks hooks;
  hooks.child_command = {o.renderer, "--engine"};
  hooks.log_line = log_line;
  engine_host_set_hooks(hooks);

  int code = 1;
  Config config = config_load_file(ini.string());
  if (!engine_host_start(config, [](uint32_t) {})) {
    EngineStartReport report = engine_host_start_report();
    say("the engine did not start: " +
        (report.failureText.empty() ? std::string("no start report (see the engine log)") : report.failureText));
  } else {
    EngineStartReport report = engine_host_start_report();
    say("engine started (stream buffer " + std::to_string(report.streamMb) + " MB, output buffer " +
        std::to_string(report.outputMb) + " MB" + (report.reduced ? ", reduced by the RAM check" : "") + ")");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + "/media/" + served;
    if (play_through(url, track)) {
      // The sidecar is written when the device closes, a moment after the end.
      CaptureInfo c;
      bool found = false;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        found = largest_capture(capture, &c);
        if (found && c.frames >= track.frames) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (!found) {
        say("no capture was written in " + capture.string());
      } else {
        say("capture " + c.name + ": " + std::to_string(c.frames) + " frames (the track has " +
            std::to_string(track.frames) + "), " + std::to_string(c.rate) + " Hz, " +
            std::to_string(c.validBits) + " bits");
        say("underruns=" + std::to_string(c.underruns));
        if (c.frames < track.frames)
          say("the capture is shorter than the track");
        else if (c.rate != track.rate)
          say("the capture's rate is not the track's");
        else
          code = 0;
      }
    }
  }

  if (o.hold) {
    say("measure");
    std::string line;
    std::getline(std::cin, line);  // a line or the end of input
  }
  engine_host_stop();
  kill(server_pid, SIGTERM);
  waitpid(server_pid, nullptr, 0);
  return code;
}

#pragma once
// The audio engine child ("--engine") and the program's other one-shot entries
// that use engine parts directly (device listing, self-tests).
//
// engine_main turns the settings into one EngineSettings record, checks how much
// memory the audio buffers may take, places itself on the engine's cores, starts
// the engine, sends its start report and serves the pipe protocol on its main
// thread until a shutdown request or the end of its request pipe.
// Exit codes: 0 after a shutdown (the process ends without returning), 1 after
// a failed start (report 103), 2 when the standard handles are unusable.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/memory.h"
#include "renderer/engine/engine_protocol.h"

struct Config;
struct EqChannel;

int engine_main(const Config& config);
// Prints the output device listing ("--list-devices", "--list-devices-full"); 0.
int engine_list_devices_main(bool full);
// "--eq-selftest" (the EQ saved for the selected DAC) and "--engine-selftest"; their exit codes.
int eq_selftest_main(const Config& config);
int engine_selftest_main(const std::string& source, int rate, int container, bool dop, int seek, int upsample,
                         int ratio);

// The bands that are switched on, in band order, at most 20; then the subsonic filter.
void eq_channel_flatten(const EqChannel& channel, ChannelEq* out);

// ---------------------------------------------------------------------------
// The steps of engine_main, open for tests.

// The RAM check of the audio buffers (all MB).
struct EngineBufferPlan {
  uint64_t totalMb = 0;      // 0 when the figures could not be read: the sizes stay as set
  uint64_t freeMb = 0;
  uint64_t ramMb = 0;        // the larger of installed and total
  uint64_t reserveMb = 0;    // ram / 4 + 50
  uint64_t usableMb = 0;     // free - reserve, or 0
  uint32_t neededMb = 0;     // 2 x stream + output as set
  uint32_t streamMb = 0;     // in use
  uint32_t outputMb = 0;     // in use
  bool reduced = false;
  bool stillShort = false;   // even the reduced sizes leave less than a quarter of the RAM free
};
EngineBufferPlan engine_buffer_plan(int stream_buf_mb, int output_buf_mb, const platform::MemoryFigures& memory);
EngineStartBody engine_start_body(const EngineBufferPlan& plan);
// The reason of report 103 for a result of engine_local_init.
std::string engine_start_failure_text(int init_result, const EngineBufferPlan& plan);

// The whole record for the engine start (the two cache paths beside the
// settings file; pin_cores already combined with the CPU layout).
EngineSettings engine_settings_from_config(const Config& config, const EngineBufferPlan& plan, bool pin_cores);
// The live part only (kind 16): idle timeout, certificate check, streaming delay,
// EQ and upsampler; everything else zero.
EngineSettings engine_live_settings_from_config(const Config& config);

// What the request loop calls; engine_local_handlers() gives the engine control's.
struct EngineRequestHandlers {
  void (*set_uri)(const char* uri, const char* content_type, uint32_t duration_ms);
  void (*set_next_uri)(const char* uri, const char* content_type, uint32_t duration_ms);
  int (*play)();
  int (*pause)();
  int (*stop)();
  int (*play_next)();
  int (*seek)(uint32_t seek_word);
  void (*set_volume)(int volume);
  void (*set_mute)(bool mute);
  void (*get_status)(EngineStatus* status);
  void (*get_uri)(char* buffer, size_t size);
  void (*shutdown)();
  void (*release_memory)();
  int (*skip_to_next)();
  int (*set_eq)(bool on);
  int (*apply_live)(const EngineSettings& settings);
};
EngineRequestHandlers engine_local_handlers();

enum class EngineLoopEnd { shutdown_request, pipe_ended };
// Serves requests from request_fd, replying through engine_send; returns after a
// shutdown request (engine shut down and answered) or when the pipe breaks
// (nothing shut down yet). settings_path is re-read for kind 16.
EngineLoopEnd engine_request_loop(int request_fd, const EngineRequestHandlers& handlers,
                                  const std::string& settings_path);

// engine_main's parts that tests replace.
struct EngineChildDeps {
  int (*init)(const EngineSettings& settings, EngineEventCallback callback, void* context);
  EngineRequestHandlers handlers;
  platform::MemoryFigures (*memory)();
  // Ends the process; a test's version may return, engine_child_run then returns 0.
  void (*exit_process)(int code);
};
EngineChildDeps engine_child_real_deps();
int engine_child_run(const Config& config, const EngineChildDeps& deps);

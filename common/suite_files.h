#pragma once
// The suite's shared state: small files in the data folder that one program
// writes and the others read, and the named events through which the renderer
// says whether it plays.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Named objects shared by the suite's programs.
inline constexpr const char* kRendererPlayingEvent = "Global\\OrvikAudioRendererPlaying";
inline constexpr const char* kRendererStoppedEvent = "Global\\OrvikAudioRendererStopped";
inline constexpr const char* kUpdaterMutex = "Global\\OrvikAudioUpdater";

// The suite's data folder ("<ProgramData>/Orvik Audio", platform::suite_data_dir()).
// Note: not platform::program_data_dir(), which is the ProgramData root.
// Not created here.
std::string program_data_dir();
// A file of the data folder.
std::string suite_file_path(std::string_view name);

// Reads a whole regular file of at most `cap` bytes into `text`. False (text
// empty) when it cannot be opened, is not a regular file, is larger than the
// cap, or cannot be read whole. An empty file gives true and "".
bool read_entire_file(const std::string& path, std::string& text, size_t cap);

// Replaces a file that another program reads: writes a temporary file beside
// it, flushes it to disk and moves it over the old one, so readers see the old
// or the new file whole. The old file's permissions are kept; a new file is
// made 0644 (less the umask). On any failure the temporary file is deleted and
// the old file stays.
enum class AtomicWrite {
  ok,
  create_failed,   // the temporary file could not be created
  write_failed,    // writing, flushing or closing it failed
  replace_failed,  // moving it over the old file failed
};
// With an explicit temporary file name (in the same folder as `path`).
AtomicWrite file_write_atomic_via(const std::string& temp_path, const std::string& path, std::string_view data);
// The same for data made piece by piece: `produce` gets a sink to call with
// each piece (the sink answers false once writing failed) and answers whether
// it made the whole file. Nothing is held in memory beyond a piece.
AtomicWrite file_write_atomic_via_stream(const std::string& temp_path, const std::string& path,
                                         const std::function<bool(const std::function<bool(std::string_view)>&)>& produce);
// With a temporary name of its own, unique within the machine.
AtomicWrite file_write_atomic(const std::string& path, std::string_view data);
// English text of a failed result, naming the file.
std::string atomic_write_error_text(AtomicWrite result, const std::string& path);

// An update as the shared files describe it: the outcome of the last one
// ("Updates/update-result.json") or the one running now ("updating.json").
// A member that is missing or of another type reads as false or "".
struct UpdateEvent {
  bool present = false;  // the file was read and is a JSON object
  bool ok = false;
  bool rolled_back = false;
  std::string suite;    // suite version
  std::string message;  // the result's "message"; for a running update, "by" (who started it)
  std::string when;     // time text as its writer wrote it
};

constexpr size_t kUpdateResultCap = 65536;
constexpr size_t kUpdatingCap = 16384;
// A running-update file older than this without the updater holding its
// mutex is left over from an update that died; it is deleted.
constexpr int kUpdatingStaleSeconds = 120;

// "Updates/update-result.json": ok, rolled_back, suite, message, when.
UpdateEvent update_result_read();
// "updating.json": present means an update is running (suite, by, when).
UpdateEvent update_running_read();
// True while the updater holds its mutex (an update is being installed).
bool updater_running();

// Keeps exactly one of the renderer's Playing and Stopped events signalled
// (apart from the instant between reset and set). Creates both on first use:
// Playing not signalled, Stopped signalled. Any thread.
void playing_events_set(bool playing);
// What another program sees: 1 playing, 0 not playing, -1 no renderer has
// made the events.
int renderer_playing_read();

// The audio core chosen on the System tab, from "audio-core.txt" (at most
// 2047 bytes read): the number after "cpu=" when the text after "signature="
// up to the line end equals `signature` and "cpu=" is followed by a digit;
// -1 otherwise (missing file included).
int audio_core_file_read(const std::string& signature);

// Whether "page-link.conf" asks for links by host name: some line begins with
// "link=name" (a CR before the LF stays part of the line, so "link=name\r"
// counts; " link=name" does not).
bool page_link_wants_name();

// The port of the System service's page (the System tab): ORVIK_SYSTEM_PORT
// when it holds a number from 1 to 65535, else 80. The other programs' pages
// link their System tab with it.
int system_tab_port();

// "Playlist.xml": the reader, the writer and the saver thread.

#include "renderer/upnp/playlist_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/log.h"
#include "common/suite_files.h"
#include "common/xml_text.h"
#include "renderer/upnp/avtransport.h"
#include "renderer/upnp/didl.h"
#include "renderer/upnp/openhome.h"
#include "renderer/upnp/playlist.h"

namespace {

// A file of 1000 entries with ordinary DIDL-Lite stays far below this; a
// larger one is not read into memory but set aside like a damaged file.
constexpr size_t kPlaylistFileMax = 256u * 1024 * 1024;
// The longest a change waits for the file, however many changes follow it.
constexpr std::chrono::milliseconds kSaveAtMost{10000};
std::atomic<size_t> g_file_limit{kPlaylistFileMax};

size_t escaped_size(const std::string& text) {
  size_t n = text.size();
  for (char c : text) {
    if (c == '&') n += 4;                        // &amp;
    else if (c == '<' || c == '>') n += 3;       // &lt; &gt;
    else if (c == '"') n += 5;                   // &quot;
  }
  return n;
}

size_t entry_line_size(const PlaylistEntry& e) {
  static const size_t fixed = std::string("<Entry><Id></Id><Uri></Uri><Metadata></Metadata></Entry>\n").size();
  return fixed + std::to_string(e.id).size() + escaped_size(e.uri) + escaped_size(e.metadata);
}

struct Saver {
  std::mutex mutex;  // the saver mutex: guards saveRequested and changedAgain
  std::condition_variable wake;
  bool saveRequested = false;
  bool changedAgain = false;
  // When the oldest change not yet written came (valid while saveRequested).
  std::chrono::steady_clock::time_point firstChange;

  std::mutex writeMutex;  // serialises whole saves; taken before the other two
  std::mutex pathMutex;   // guards path
  std::string path;
  std::atomic<uint32_t> delayMs{2000};
  std::atomic<uint64_t> saves{0};
};
Saver& saver() {
  // Never destroyed: the saver thread waits on the condition until the
  // process ends.
  static Saver& s = *new Saver;
  return s;
}

void log_line(int level, const std::string& message) {
  if (log_enabled()) log_write(level, "openhome", message);
}

// A leading unsigned decimal number, as strtoul reads it.
uint32_t number(const std::string& text) { return openhome_unsigned_arg(text); }

// Keeps a file that cannot be used beside the new one, so that the first
// save does not overwrite what a person may still recover from it.
// Once it is set aside, what could be read from it is saved as a new file.
void set_aside(const std::string& path, const std::string& why) {
  const std::string damaged = path + ".damaged";
  std::error_code ec;
  std::filesystem::rename(path, damaged, ec);
  if (ec) {
    log_line(LOG_WARN, "the playlist file " + path + " " + why + " and could not be set aside (" + ec.message() +
                           "); it will be replaced at the next change");
    return;
  }
  log_line(LOG_WARN, "the playlist file " + path + " " + why + "; set aside as " + damaged);
  playlist_mark_changed();
}

// Builds and writes the file; caller holds the write mutex and no other lock.
void write_file(const std::string& path) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    text = playlist_xml();
  }
  const std::string temp = path + ".tmp";
  errno = 0;
  const AtomicWrite result = file_write_atomic_via(temp, path, text);
  const int error = errno;
  switch (result) {
    case AtomicWrite::ok:
      saver().saves.fetch_add(1);
      break;
    case AtomicWrite::create_failed:
    case AtomicWrite::write_failed:
      log_line(LOG_WARN, "could not write " + temp);
      break;
    case AtomicWrite::replace_failed:
      log_line(LOG_WARN, "could not save the playlist to " + path + " (error " + std::to_string(error) + ")");
      break;
  }
}

bool save_if_requested() {
  Saver& s = saver();
  std::lock_guard<std::mutex> write_lock(s.writeMutex);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.saveRequested) return true;
    s.saveRequested = false;
  }
  const std::string path = playlist_file_path();
  if (path.empty()) return true;  // no file (OpenHome not started)
  const uint64_t before = s.saves.load();
  write_file(path);
  return s.saves.load() != before;
}

}  // namespace

std::string text_between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return {};
  const size_t from = start + open.size();
  const size_t end = text.find(close, from);
  if (end == std::string::npos) return {};
  return text.substr(from, end - from);
}

void playlist_file_set_path(const std::string& path) {
  Saver& s = saver();
  std::lock_guard<std::mutex> lock(s.pathMutex);
  s.path = path;
}

std::string playlist_file_path() {
  Saver& s = saver();
  std::lock_guard<std::mutex> lock(s.pathMutex);
  return s.path;
}

void playlist_load() {
  OpenHomePlaylist& p = playlist_record();
  p = OpenHomePlaylist{};
  const std::string path = playlist_file_path();
  if (path.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;

  std::string text;
  if (!read_entire_file(path, text, playlist_file_limit())) {
    set_aside(path, "cannot be read");
    return;
  }

  const std::string head = text_between(text, "<Playlist", ">");
  p.nextId = number(xml_attribute_text(head, "nextId"));
  if (p.nextId == UINT32_MAX) {
    // No id can follow it: the ids in the file decide.
    log_line(LOG_WARN, "the playlist file " + path + " gives nextId " + std::to_string(p.nextId) + "; ignored");
    p.nextId = 0;
  }
  size_t duplicates = 0, at_limit = 0, beyond_max = 0, unplayable = 0, cleaned = 0;
  p.currentId = number(xml_attribute_text(head, "current"));
  p.repeat = xml_attribute_text(head, "repeat") == "1";
  p.shuffle = xml_attribute_text(head, "shuffle") == "1";

  size_t pos = 0;
  for (;;) {
    const size_t open = text.find("<Entry>", pos);
    if (open == std::string::npos) break;
    const size_t close = text.find("</Entry>", open);
    if (close == std::string::npos) break;
    const std::string block = text.substr(open, close - open);
    const uint32_t id = number(text_between(block, "<Id>", "</Id>"));
    std::string uri = xml_unescape(text_between(block, "<Uri>", "</Uri>"));
    const std::string stored = xml_unescape(text_between(block, "<Metadata>", "</Metadata>"));
    std::string metadata = didl_clean_markup(stored);
    if (id != 0 && !uri.empty()) {
      // Ids must stay unique, and nextId must stay above all of them.
      if (id == UINT32_MAX)
        ++at_limit;
      else if (!uri_refusal(uri).empty())
        ++unplayable;  // what Insert refuses (a hand-edited file)
      else if (playlist_index_of(id) >= 0)
        ++duplicates;
      else if (p.entries.size() >= kPlaylistTracksMax)
        ++beyond_max;
      else {
        if (metadata != stored) ++cleaned;
        p.entries.push_back(PlaylistEntry{id, std::move(uri), std::move(metadata)});
        if (id >= p.nextId) p.nextId = id + 1;
      }
    }
    pos = close + 8;
  }
  if (duplicates)
    log_line(LOG_WARN, "the playlist file " + path + ": " + std::to_string(duplicates) +
                           " entr" + (duplicates == 1 ? "y" : "ies") + " with an id already in the list dropped");
  if (at_limit)
    log_line(LOG_WARN, "the playlist file " + path + ": " + std::to_string(at_limit) + " entr" +
                           (at_limit == 1 ? "y" : "ies") + " with the id " + std::to_string(UINT32_MAX) + " dropped");
  if (unplayable)
    log_line(LOG_WARN, "the playlist file " + path + ": " + std::to_string(unplayable) + " entr" +
                           (unplayable == 1 ? "y" : "ies") + " with a URI that cannot be played as it stands dropped");
  if (beyond_max)
    log_line(LOG_WARN, "the playlist file " + path + ": " + std::to_string(beyond_max) + " entr" +
                           (beyond_max == 1 ? "y" : "ies") + " beyond " + std::to_string(kPlaylistTracksMax) +
                           " dropped");
  if (cleaned)
    log_line(LOG_WARN, "the playlist file " + path + ": characters that XML does not allow left out of the metadata of " +
                           std::to_string(cleaned) + " entr" + (cleaned == 1 ? "y" : "ies"));
  // The file is written again without what was left out.
  if (cleaned || unplayable) playlist_mark_changed();
  if (p.nextId == 0) p.nextId = 1;
  if (playlist_index_of(p.currentId) < 0) p.currentId = 0;
  log_line(LOG_INFO, "playlist loaded: " + std::to_string(p.entries.size()) + " track(s) from " + path);

  // Every file the writer makes ends with the closing tag: without it the
  // file was cut short or overwritten. What could be read stays loaded.
  if (text.empty())
    set_aside(path, "is empty");
  else if (text.find("</Playlist>") == std::string::npos)
    set_aside(path, "is damaged (no closing </Playlist>)");
}

std::string playlist_xml() {
  const OpenHomePlaylist& p = playlist_record();
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  x += "<Playlist nextId=\"" + std::to_string(p.nextId) + "\" current=\"" + std::to_string(p.currentId) +
       "\" repeat=\"" + (p.repeat ? "1" : "0") + "\" shuffle=\"" + (p.shuffle ? "1" : "0") + "\">\n";
  for (const PlaylistEntry& e : p.entries)
    x += "<Entry><Id>" + std::to_string(e.id) + "</Id><Uri>" + xml_escape(e.uri) + "</Uri><Metadata>" +
         xml_escape(e.metadata) + "</Metadata></Entry>\n";
  x += "</Playlist>\n";
  return x;
}

size_t playlist_xml_size(const PlaylistEntry* added) {
  const OpenHomePlaylist& p = playlist_record();
  size_t n = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n").size();
  n += std::string("<Playlist nextId=\"\" current=\"\" repeat=\"0\" shuffle=\"0\">\n").size();
  n += std::to_string(added ? std::max(p.nextId, added->id + 1) : p.nextId).size();
  n += std::to_string(p.currentId).size();
  for (const PlaylistEntry& e : p.entries) n += entry_line_size(e);
  if (added) n += entry_line_size(*added);
  return n + std::string("</Playlist>\n").size();
}

size_t playlist_file_limit() { return g_file_limit.load(); }

void playlist_file_limit_set(size_t bytes) { g_file_limit.store(bytes ? bytes : kPlaylistFileMax); }

void playlist_mark_changed() {
  Saver& s = saver();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.saveRequested) s.firstChange = std::chrono::steady_clock::now();
    s.saveRequested = true;
    s.changedAgain = true;
  }
  s.wake.notify_all();
}

void playlist_saver_thread() {
  Saver& s = saver();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.wake.wait(lock, [&s] { return s.saveRequested; });
      // A burst of changes is written once, a delay after the last of them;
      // changes that keep coming put it off no further than the longest
      // delay after the first of them, or a kill would lose them all.
      bool window_again = true;
      while (window_again && s.saveRequested) {
        s.changedAgain = false;
        const auto latest = s.firstChange + kSaveAtMost;
        const auto until = std::min(std::chrono::steady_clock::now() + std::chrono::milliseconds(s.delayMs.load()), latest);
        window_again = false;
        for (;;) {
          const bool timed_out = s.wake.wait_until(lock, until) == std::cv_status::timeout;
          if (!s.saveRequested) break;  // playlist_save_now took it
          if (s.changedAgain && std::chrono::steady_clock::now() < latest) {
            window_again = true;
            break;
          }
          if (timed_out || std::chrono::steady_clock::now() >= until) break;
        }
      }
    }
    save_if_requested();
  }
}

bool playlist_save_now() { return save_if_requested(); }

void playlist_saver_delay_set(uint32_t ms) { saver().delayMs.store(ms); }

uint64_t playlist_saves_done() { return saver().saves.load(); }

/*
 * Runs posted jobs one after the other on a background worker, and writes an album's tags into its
 * files. The worker exists only while there is work: a post starts it when none runs, and it ends
 * itself on an empty queue. Queue and running flag share one mutex, which is what keeps the worker
 * single. The tag-writing job does not use the queue; it records its outcome in the album's state
 * and then asks for a rescan.
 */
#include "server/enrich/jobs.h"

#include <deque>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "platform/cpu.h"
#include "server/library/scan.h"
#include "server/library/text.h"

namespace enrich {

namespace {

std::mutex g_queue_mutex;
std::deque<std::function<void()>> g_queue;  // guarded by g_queue_mutex
bool g_worker_running = false;              // guarded by g_queue_mutex

void worker() {
  platform::thread_priority_set(platform::ThreadPriority::background, nullptr);
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(g_queue_mutex);
      if (g_queue.empty()) {
        // Cleared under the same lock that saw the queue empty. Otherwise a job posted in between
        // would find the flag still set, start no worker and stay in the queue.
        g_worker_running = false;
        return;
      }
      job = std::move(g_queue.front());
      g_queue.pop_front();
    }
    // Runs without the lock, so posting and the queries do not wait for a long job, and a job may
    // post another.
    job();
  }
}

}  // namespace

size_t enrich_queue_length() {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  return g_queue.size();
}

void enrich_post_job(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  g_queue.push_back(std::move(job));
  if (!g_worker_running) {
    g_worker_running = true;
    std::thread(worker).detach();
  }
}

bool enrich_worker_running() {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  return g_worker_running;
}

std::string enrich_write_note(size_t written, size_t files, const std::string& errors) {
  return "tags written into " + std::to_string(written) + " of " + std::to_string(files) + " file(s)" + errors;
}

void enrich_write_job(TagWriteRecord record) {
  platform::thread_priority_set(platform::ThreadPriority::background, nullptr);
  size_t written = 0;
  std::string errors;
  for (const TagWriteJob& job : record.files) {
    std::string error;
    const std::string path = library::utf8_from_wide(job.path);
    if (tags_write_file(job, error)) {
      ++written;
      if (log_info_on()) log_write(LOG_INFO, "enrich", "tags written: " + path);
    } else {
      // Each reason brings its own "; " in front, so the note can append the text as it is.
      errors += "; " + path.substr(path.rfind('/') + 1) + ": " + error;
      if (log_enabled()) log_write(LOG_WARN, "enrich", "tags not written: " + path + ": " + error);
    }
  }
  // A job that wrote nothing is a failure with its reasons, never "written".
  const std::string note = enrich_write_note(written, record.files.size(), errors);
  enrich_set_state(record.album_key, written > 0 ? kStateWritten : kStateFailed, note);
  // The tags were put into the server before the writing began: a rescan
  // applies them whether or not a file took them.
  library::library_request_rescan();
}

}  // namespace enrich

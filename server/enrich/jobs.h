#pragma once
// Enrichment jobs: one FIFO queue run by at most one worker thread in
// background mode, and the tag-writing job that runs on a thread of its own.

#include <functional>
#include <string>
#include <vector>

#include "server/enrich/tag_write.h"

namespace enrich {

// Appends the job; starts the worker when none runs. Jobs run one at a time
// in the order posted; the worker ends when the queue is empty.
void enrich_post_job(std::function<void()> job);
// True from the post of a job until the worker has found the queue empty.
bool enrich_worker_running();
// Jobs waiting behind the one that runs.
size_t enrich_queue_length();

struct TagWriteRecord {
  std::string album_key;
  std::vector<TagWriteJob> files;
};

// Body of a tag-writing thread: writes every file, sets the album's state
// and note ("written", or "failed" when no file was written), saves the
// store and asks the library for a rescan.
void enrich_write_job(TagWriteRecord record);
// The note of a finished writing job; `errors` as built by it.
std::string enrich_write_note(size_t written, size_t files, const std::string& errors);

}  // namespace enrich

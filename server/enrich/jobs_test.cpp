// The job queue (one worker, posting order, gone when idle) and the
// tag-writing job's outcome in the album's record.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/file_write.h"
#include "server/enrich/jobs.h"
#include "server/library/text.h"

namespace fs = std::filesystem;

namespace enrich {
namespace {

// Waits 1000 times 5 ms, so about five seconds at most, then asks once more; a worker that hangs
// fails the test and does not block it.
bool wait_idle() {
  for (int i = 0; i < 1000 && enrich_worker_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !enrich_worker_running();
}

TEST(EnrichJobs, OneWorkerInPostingOrder) {
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  // Holds the first job back until all five are posted, so the worker is certainly still running
  // at the check below.
  std::atomic<bool> go{false};
  for (int i = 0; i < 5; ++i)
    enrich_post_job([&, i] {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  EXPECT_TRUE(enrich_worker_running());
  go = true;
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // One thread id for all the jobs shows that no second worker was started.
  for (const auto& t : threads) EXPECT_EQ(t, threads[0]);
  // A job posted after the worker ended starts a new one.
  std::atomic<int> ran{0};
  enrich_post_job([&] { ++ran; });
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(ran, 1);
}

// Four bytes with the lowest first, as RIFF sizes are stored: 14 becomes 0E 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

TEST(EnrichJobs, WritingNotesAndStates) {
  // The process id keeps runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("enrich_jobs_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The smallest file the test needs: 4 bytes for "WAVE", 8 for the header of the data chunk and 2
  // of data, so the RIFF size is 14.
  const std::string wav = "RIFF" + le32(4 + 8 + 2) + "WAVEdata" + le32(2) + "ab";
  // Writes the file first and then takes size and time from the disk, so the job fits its file
  // until a test alters one of the two.
  auto job = [&](const std::string& name) {
    // The stream is a temporary and closes at the end of this statement, so the size read next is
    // the full one.
    std::ofstream(dir / name, std::ios::binary) << wav;
    platform::FileStat st;
    platform::file_stat((dir / name).string(), st);
    TagWriteJob j;
    j.path = library::utf8_to_wide((dir / name).string());
    j.size = st.size;
    j.mtime = st.mtime;
    j.tags.title = name;
    return j;
  };
  TagWriteRecord r{"album one", {job("01 a.wav"), job("02 b.wav")}};
  r.files[1].size += 1;  // as if it changed after the preview
  enrich_write_job(r);
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    const EnrichAlbum& a = enrich_store().albums["album one"];
    EXPECT_EQ(a.state, kStateWritten);
    EXPECT_EQ(a.note, "tags written into 1 of 2 file(s); 02 b.wav: the file changed since the preview");
  }
  // Nothing written: a failure that says why, never "written".
  TagWriteRecord none{"album two", {job("03 c.wav")}};
  // The size still fits here; a different time alone has to be enough to refuse the file.
  none.files[0].mtime += 1;
  enrich_write_job(none);
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    const EnrichAlbum& a = enrich_store().albums["album two"];
    EXPECT_EQ(a.state, kStateFailed);
    EXPECT_EQ(a.note, "tags written into 0 of 1 file(s); 03 c.wav: the file changed since the preview");
    // The store is shared by the process and is left empty for other tests.
    enrich_store() = EnrichData();
  }
  EXPECT_EQ(enrich_write_note(4, 4, ""), "tags written into 4 of 4 file(s)");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace enrich

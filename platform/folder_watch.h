#pragma once
// Waits for changes in one folder, not in its sub-folders: an entry made,
// removed or renamed there, or a file there written or its times or rights
// changed. inotify follows the folder; a folder that cannot be followed (it
// does not exist yet, say) is tried again on every wait.

#include <cstdint>
#include <string>

namespace platform {

class FolderWatch {
 public:
  explicit FolderWatch(std::string folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  enum class Wait {
    changed,    // something changed there within the time
    timed_out,  // nothing changed
    unwatched,  // the folder cannot be followed: the time was slept out
  };
  // Waits at most timeout_ms. A change that came since the last wait counts.
  // Changes within settle_ms of the first are taken with it, so that a file
  // written in steps is whole when the wait ends.
  Wait wait(uint64_t timeout_ms, uint64_t settle_ms = 0);

  bool watching() const { return fd_ >= 0; }

 private:
  bool open_watch();
  void close_watch();

  const std::string folder_;
  int fd_ = -1;
};

}  // namespace platform

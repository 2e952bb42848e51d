#pragma once
// The folder scan: one background thread builds each new index from the
// music folders (reusing unchanged tracks of the current one), fingerprints
// it and publishes it; "library.cache" gives the library at once after a start.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/library/index.h"

namespace library {

struct ScanContext {
  IndexBuild index;
  IndexPtr old;  // null on a full pass
  // The current index, also on a full pass: the ids its paths have stay theirs.
  IndexPtr ids;
  uint64_t fingerprint = kFingerprintBasis;
  uint64_t read_count = 0;
  // Real paths of the music folders: a link is listed only when it leads
  // inside one, as only such files are served.
  std::vector<std::string> folders_real;
  static constexpr uint64_t kFingerprintBasis = 0x14650FB0739D0383ull;
};

// Loads the cache, starts the scan thread (throws std::system_error when it
// cannot be created) and asks for the first pass.
void library_load_cache(const std::vector<std::string>& folders, const std::string& cache_path,
                        std::function<void()> listener);
void library_set_folders(const std::vector<std::string>& folders, bool full);
void library_request_rescan();
// One pass on the calling thread.
void library_scan_run(const std::vector<std::string>& folders, bool full);
uint64_t library_read_folder(ScanContext& ctx, const std::u16string& path, const std::u16string& name,
                             uint64_t parent_id, int depth);

// The id a new entry gets. Ids come from the case-folded path, so two names
// that differ only in case fold to one id: the path that has an id in
// ctx.ids keeps it; a path new to the library takes the folded id unless
// another path holds it (in the index being built, or in ctx.ids while that
// path is still there), and then the first free exact id.
uint64_t library_id_choose(const ScanContext& ctx, uint64_t folded, const EntryPath& path);
// The id `ids` gives this very path (folded or exact); 0 when it has none.
uint64_t library_known_id(const Index& ids, uint64_t folded, const EntryPath& path);

std::u16string folder_path_normalise(const std::string& folder);
std::u16string root_folder_name(const std::u16string& path);
void sort_names_natural(std::vector<std::u16string>& names);
std::u16string path_join(const std::u16string& folder, const std::u16string& name);

// What the scan asks of the tag work above it (folder tagging and the album
// store): hashes that go into the fingerprint, the folder tags applied to a new
// index, and the tags written into files. The tag work registers it before the
// first scan; until then both hashes are those of no rules and no album
// records, and nothing is applied or written.
struct ScanTagWork {
  uint64_t (*rules_hash)();
  uint64_t (*store_generation)();
  std::pair<uint64_t, uint64_t> (*apply)(Index& index);  // filled, several
  uint64_t (*write_tags)(Index& index);                  // files written
};
// The struct must outlive every scan; null forgets it.
void library_scan_set_tag_work(const ScanTagWork* work);

// Back to the start-up state (tests only; no scan thread may be running).
void library_reset_for_tests();

}  // namespace library

// The untagged-albums document with nothing to show, and the image route's
// rule for web sources.

#include "server/setup/untagged_api.h"

#include <gtest/gtest.h>

#include "server/enrich/store.h"
#include "server/library/scan.h"

namespace {

TEST(UntaggedApi, EmptyLibraryDocument) {
  // The library and the enrich store are both shared by the whole process, so each is emptied
  // before the document is built.
  library::library_reset_for_tests();
  {
    // The block gives the lock back before enrich_page_json runs, which leaves that code free to
    // lock the store itself.
    std::lock_guard<std::mutex> lock(enrich::enrich_store_lock);
    enrich::enrich_store() = enrich::EnrichData{};
  }
  EXPECT_EQ(enrich_page_json(), R"({"local":[],"albums":[],"queue":0,"busy":false})");
}

TEST(UntaggedApi, ImageSourceRule) {
  const std::string key = "/m/a/1.wav";
  {
    std::lock_guard<std::mutex> lock(enrich::enrich_store_lock);
    enrich::enrich_store() = enrich::EnrichData{};
    enrich::ReleaseCandidate c;
    // The archive address below carries this same release id, which ties it to the album under
    // key.
    c.id = "11111111-2222-4333-8444-555555555555";
    enrich::enrich_store().albums[key].candidates.push_back(c);
  }
  struct Case {
    std::string source;
    bool guarded;
    bool ok;
  };
  const std::string caa = "https://coverartarchive.org/release/11111111-2222-4333-8444-555555555555/front";
  // The query string alone turns an accepted address into a refused one, so an address that merely
  // begins right does not pass.
  for (const Case& c : std::vector<Case>{{caa, false, true},
                                         {caa + "?x", false, false},
                                         {"https://example.com/a.jpg", false, false},
                                         {"https://example.com/a.jpg", true, true},
                                         {"/m/a/cover.jpg", false, true}}) {  // files are checked when read
    std::string error;
    EXPECT_EQ(untagged_image_source_ok(key, c.source, c.guarded, error), c.ok) << c.source;
  }
  // Empties the store again, so the candidate does not reach later tests.
  std::lock_guard<std::mutex> lock(enrich::enrich_store_lock);
  enrich::enrich_store() = enrich::EnrichData{};
}

}  // namespace

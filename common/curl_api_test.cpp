/*
 * Exercises both ways of loading libcurl at run time: the load-once library, whose first outcome
 * lasts, and the on-demand one, which opens for the first use and closes after the last. Failures
 * are provoked with a name the loader cannot find and with a real library that lacks libcurl's
 * entries. Requests aim at port 1 of the loopback address, where a refused connection is the
 * expected result. Whether libcurl is really mapped is read from /proc/self/maps, which ties the
 * tests to Linux.
 */
#include "common/curl_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kNotLoaded = "libcurl could not be loaded: ";

// Whether a libcurl is mapped into this process now.
bool libcurl_mapped() {
  // Each line describes one mapping and ends with the path of its file, if it has one. The slash
  // in the search text ties the match to the start of a path component.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

// A request that makes libcurl set up its TLS back end: https to a closed port.
bool one_request(const curlapi::Functions& f) {
  CURL* c = f.easy_init();
  if (!c) return false;
  f.easy_setopt(c, CURLOPT_URL, "https://127.0.0.1:1/");
  // The L is needed: the function is variadic and reads a long here, and an int would be passed on
  // unconverted.
  f.easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  const CURLcode rc = f.easy_perform(c);
  f.easy_cleanup(c);
  // A refused connection counts as success, because it shows that the transfer got as far as
  // connecting; a timeout or an unsupported protocol gives another code.
  return rc == CURLE_COULDNT_CONNECT;
}

TEST(CurlApi, TheProcessLibraryLoadsAndWorks) {
  std::string error;
  const curlapi::Functions* f = curlapi::functions(&error);
  ASSERT_NE(f, nullptr) << error;
  EXPECT_EQ(curlapi::process_library().name(), "libcurl.so.4");
  EXPECT_EQ(curlapi::functions(), f);  // one table for the process

  CURLU* u = f->url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(f->url_set(u, CURLUPART_URL, "https://example.org:8443/a?b=1", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(f->url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.org");
  // libcurl allocated the host string, so it goes back through the same library's curl_free.
  f->free(host);
  f->url_cleanup(u);

  // The variadic entries take their arguments as the real ones do.
  CURL* c = f->easy_init();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(f->easy_setopt(c, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  EXPECT_EQ(f->easy_setopt(c, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
  long status = -1;
  // No transfer ran on this handle, so the response code is 0; starting from -1 shows that the
  // call wrote the value.
  EXPECT_EQ(f->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(status, 0);
  f->easy_cleanup(c);
}

TEST(CurlApi, LibrariesThatAreNotLibcurlGiveAClearError) {
  struct Case {
    const char* name;
    const char* in_error;
  };
  // The second library opens, so its failure comes from binding the table, and the error has to
  // name the missing entry.
  const Case cases[] = {
      {"liborvik-no-curl.so.4", "liborvik-no-curl.so.4"},  // not there
      {"libm.so.6", "curl_global_init"},                   // there, without libcurl's entries
  };
  for (const Case& c : cases) {
    curlapi::Library lib(c.name);
    std::string error;
    EXPECT_EQ(lib.get(&error), nullptr) << c.name;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(error.rfind(kNotLoaded, 0), 0u) << error;
    EXPECT_NE(error.find(c.in_error), std::string::npos) << error;
    EXPECT_EQ(lib.get(), nullptr);  // no error text asked for
  }
}

TEST(CurlApi, TheFirstOutcomeIsKept) {
  // The library turns up after the first failed load: a later call must not
  // try again (the loader's reason would change if it did).
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("orvik-curl-api-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "libcurl.so.4").string();
  curlapi::Library lib(path);
  std::string first;
  ASSERT_EQ(lib.get(&first), nullptr);
  // The path now leads to the running test program, so a new attempt could no longer fail because
  // the file is missing.
  std::filesystem::create_symlink("/proc/self/exe", path);
  for (int i = 0; i < 3; ++i) {
    std::string again;
    EXPECT_EQ(lib.get(&again), nullptr);
    EXPECT_EQ(again, first);
  }
  std::filesystem::remove_all(dir);
}

TEST(CurlApi, ManyThreadsAskingFirstShareOneLoad) {
  for (const char* name : {"libcurl.so.4", "liborvik-no-curl.so.4"}) {
    curlapi::Library lib(name);
    constexpr int kThreads = 32;
    // Holds the threads until all 32 have arrived, so that their first calls collide.
    std::latch start(kThreads);
    std::vector<const curlapi::Functions*> seen(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes only its own elements of vectors sized beforehand, so no lock is
        // needed.
        seen[i] = lib.get(&errors[i]);
      });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(seen[i], seen[0]) << name;
      EXPECT_EQ(errors[i], errors[0]) << name;
    }
    // Equal results alone would also pass if every load failed, so this pins down which name must
    // succeed.
    EXPECT_EQ(seen[0] != nullptr, std::string(name) == "libcurl.so.4") << errors[0];
  }
}

TEST(CurlOnDemand, LoadedOnlyWhileUsed) {
  // Another test of this process may hold the process library: then the
  // library stays mapped whatever happens here.
  const bool mapped_before = libcurl_mapped();
  curlapi::OnDemandLibrary lib;
  EXPECT_FALSE(lib.loaded());
  for (int round = 1; round <= 2; ++round) {
    {
      std::string error;
      curlapi::Use first(lib, &error);
      ASSERT_NE(first.functions(), nullptr) << error;
      EXPECT_TRUE(lib.loaded());
      EXPECT_TRUE(one_request(*first.functions()));
      {
        curlapi::Use second(lib);
        EXPECT_EQ(second.functions(), first.functions());
        EXPECT_TRUE(one_request(*second.functions()));
      }
      EXPECT_TRUE(lib.loaded());  // the first use still runs
    }
    EXPECT_FALSE(lib.loaded());
    // The nested use joins the open library and adds no load: the count is 1 after the first round
    // and 2 after the second.
    EXPECT_EQ(lib.loads(), round);  // opened afresh for each round of uses
    if (!mapped_before) {
      EXPECT_FALSE(libcurl_mapped());
    }
  }
}

TEST(CurlOnDemand, AKeptLibraryStays) {
  curlapi::OnDemandLibrary lib;
  {
    curlapi::Use use(lib);
    ASSERT_NE(use.functions(), nullptr);
    lib.keep();
  }
  EXPECT_TRUE(lib.loaded());
  curlapi::Use again(lib);
  ASSERT_NE(again.functions(), nullptr);
  EXPECT_TRUE(one_request(*again.functions()));
  EXPECT_EQ(lib.loads(), 1);
}

TEST(CurlOnDemand, AFailedLoadIsTriedAgainAtTheNextUse) {
  for (const char* name : {"liborvik-no-curl.so.4", "libm.so.6"}) {
    curlapi::OnDemandLibrary lib(name);
    for (int i = 0; i < 2; ++i) {
      std::string error;
      curlapi::Use use(lib, &error);
      EXPECT_EQ(use.functions(), nullptr) << name;
      EXPECT_EQ(error.rfind(kNotLoaded, 0), 0u) << error;
      EXPECT_FALSE(lib.loaded()) << name;
    }
    // Only complete loads count: libm can be opened, but without the entries it leaves the count
    // at 0.
    EXPECT_EQ(lib.loads(), 0);
  }
  // Found at the second use.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("orvik-curl-on-demand-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "libcurl.so.4").string();
  curlapi::OnDemandLibrary lib(path);
  // The temporary ends with this statement; only its null table pointer is looked at.
  EXPECT_EQ(curlapi::Use(lib).functions(), nullptr);
  std::string real;
  {
    // The file the loader finds for the real name.
    curlapi::OnDemandLibrary probe;
    // The probe must stay in use while the maps are read, or its library could be unmapped
    // already.
    curlapi::Use use(probe);
    ASSERT_NE(use.functions(), nullptr);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (real.empty() && std::getline(maps, line))
      if (const size_t at = line.find('/'); at != std::string::npos && line.find("/libcurl.so") != std::string::npos)
        real = line.substr(at);
  }
  ASSERT_FALSE(real.empty());
  std::filesystem::create_symlink(real, path);
  {
    curlapi::Use use(lib);
    EXPECT_NE(use.functions(), nullptr);
  }
  // The failed first use did not count, so the successful second one makes 1.
  EXPECT_EQ(lib.loads(), 1);
  std::filesystem::remove_all(dir);
}

TEST(CurlOnDemand, UsesFromManyThreadsOverlapAndEnd) {
  curlapi::OnDemandLibrary lib;
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::latch start(kThreads);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        curlapi::Use use(lib);
        const curlapi::Functions* f = use.functions();
        CURLU* u = f ? f->url() : nullptr;
        if (!u || f->url_set(u, CURLUPART_URL, "https://example.org/a", 0) != CURLUE_OK) ++failed;
        if (u) f->url_cleanup(u);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(lib.loaded());
  // Up to 16 times 20, or 320, loads are possible, depending on how often the uses drop to zero
  // between threads, so only the lower bound is fixed.
  EXPECT_GE(lib.loads(), 1);
}

}  // namespace

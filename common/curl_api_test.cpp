#include "common/curl_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kNotLoaded = "libcurl could not be loaded: ";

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
  f->free(host);
  f->url_cleanup(u);

  // The variadic entries take their arguments as the real ones do.
  CURL* c = f->easy_init();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(f->easy_setopt(c, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  EXPECT_EQ(f->easy_setopt(c, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
  long status = -1;
  EXPECT_EQ(f->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(status, 0);
  f->easy_cleanup(c);
}

TEST(CurlApi, LibrariesThatAreNotLibcurlGiveAClearError) {
  struct Case {
    const char* name;
    const char* in_error;
  };
  const Case cases[] = {
      {"liborvik-no-curl.so.4", "liborvik-no-curl.so.4"},  // not there
      {"libm.so.6", "curl_global_init"},                   // there, without libcurl's entries
  };
  for (const Case& c : cases) {
    curlapi::Library lib(c.name);
    std::string error;
    EXPECT_EQ(lib.get(&error), nullptr) << c.name;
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
    std::latch start(kThreads);
    std::vector<const curlapi::Functions*> seen(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = lib.get(&errors[i]);
      });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(seen[i], seen[0]) << name;
      EXPECT_EQ(errors[i], errors[0]) << name;
    }
    EXPECT_EQ(seen[0] != nullptr, std::string(name) == "libcurl.so.4") << errors[0];
  }
}

}  // namespace

#include "common/curl_api.h"

#include <utility>

#include "common/log.h"

namespace curlapi {

const char* const kLibraryName = "libcurl.so.4";

namespace {

template <typename F>
bool bind(platform::DynamicLibrary& lib, const char* symbol, F& out, std::string& error) {
  void* address = lib.symbol(symbol);
  if (!address) {
    error = lib.error();
    return false;
  }
  out = reinterpret_cast<F>(address);
  return true;
}

}  // namespace

Library::Library(std::string name) : name_(std::move(name)) {}

const Functions* Library::get(std::string* error) const {
  std::call_once(once_, [this] { load(); });
  if (ok_) return &functions_;
  if (error) *error = error_;
  return nullptr;
}

void Library::load() const {
  std::string why;
  Functions f;
  bool bound = lib_.open(name_);
  if (!bound) why = lib_.error();
  // Symbol names spelled out: several of them are also macros in <curl/curl.h>.
  bound = bound && bind(lib_, "curl_global_init", f.global_init, why) &&
          bind(lib_, "curl_easy_init", f.easy_init, why) && bind(lib_, "curl_easy_setopt", f.easy_setopt, why) &&
          bind(lib_, "curl_easy_perform", f.easy_perform, why) &&
          bind(lib_, "curl_easy_getinfo", f.easy_getinfo, why) &&
          bind(lib_, "curl_easy_cleanup", f.easy_cleanup, why) &&
          bind(lib_, "curl_easy_header", f.easy_header, why) &&
          bind(lib_, "curl_easy_strerror", f.easy_strerror, why) &&
          bind(lib_, "curl_slist_append", f.slist_append, why) &&
          bind(lib_, "curl_slist_free_all", f.slist_free_all, why) && bind(lib_, "curl_url", f.url, why) &&
          bind(lib_, "curl_url_set", f.url_set, why) && bind(lib_, "curl_url_get", f.url_get, why) &&
          bind(lib_, "curl_url_cleanup", f.url_cleanup, why) && bind(lib_, "curl_free", f.free, why);
  bool initialised = false;
  if (bound) {
    initialised = true;
    const CURLcode rc = f.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      why = "curl_global_init failed (" + std::to_string(static_cast<int>(rc)) + ")";
      bound = false;
    }
  }
  if (!bound) {
    // A library without every entry is not used at all. Once
    // curl_global_init has run, its state (and exit handlers) live there.
    if (initialised)
      lib_.keep_loaded();
    else
      lib_.close();
    error_ = "libcurl could not be loaded: " + why;
    log_write(LOG_ERROR, "web", error_);
    return;
  }
  functions_ = f;
  // libcurl's global state and TLS exit handlers must not outlive its code.
  lib_.keep_loaded();
  ok_ = true;
}

const Library& process_library() {
  // Never destroyed: fetches may still run while the process exits.
  static const Library* library = new Library();
  return *library;
}

}  // namespace curlapi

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

// Opens lib and binds every entry: the reason in *why when it fails.
bool bind_all(platform::DynamicLibrary& lib, const std::string& name, Functions& f, std::string& why) {
  bool bound = lib.open(name);
  if (!bound) why = lib.error();
  // Symbol names spelled out: several of them are also macros in <curl/curl.h>.
  return bound && bind(lib, "curl_global_init", f.global_init, why) &&
         bind(lib, "curl_global_cleanup", f.global_cleanup, why) &&
         bind(lib, "curl_easy_init", f.easy_init, why) && bind(lib, "curl_easy_setopt", f.easy_setopt, why) &&
         bind(lib, "curl_easy_perform", f.easy_perform, why) &&
         bind(lib, "curl_easy_getinfo", f.easy_getinfo, why) &&
         bind(lib, "curl_easy_cleanup", f.easy_cleanup, why) && bind(lib, "curl_easy_header", f.easy_header, why) &&
         bind(lib, "curl_easy_strerror", f.easy_strerror, why) &&
         bind(lib, "curl_slist_append", f.slist_append, why) &&
         bind(lib, "curl_slist_free_all", f.slist_free_all, why) && bind(lib, "curl_url", f.url, why) &&
         bind(lib, "curl_url_set", f.url_set, why) && bind(lib, "curl_url_get", f.url_get, why) &&
         bind(lib, "curl_url_cleanup", f.url_cleanup, why) && bind(lib, "curl_free", f.free, why);
}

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
  bool bound = bind_all(lib_, name_, f, why);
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

OnDemandLibrary::OnDemandLibrary(std::string name) : name_(std::move(name)) {}

OnDemandLibrary::~OnDemandLibrary() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Still in use, or kept: its code may yet run, so it stays.
  if (users_ > 0 || kept_) lib_.keep_loaded();
}

const Functions* OnDemandLibrary::acquire(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (users_ > 0 || (kept_ && lib_.is_open())) {
    ++users_;
    return &functions_;
  }
  std::string why;
  Functions f;
  if (bind_all(lib_, name_, f, why)) {
    const CURLcode rc = f.global_init(CURL_GLOBAL_DEFAULT);
    if (rc == CURLE_OK) {
      functions_ = f;
      ++loads_;
      ++users_;
      return &functions_;
    }
    why = "curl_global_init failed (" + std::to_string(static_cast<int>(rc)) + ")";
    // Whatever curl_global_init set up stays with the code that set it up.
    kept_ = true;
  }
  if (kept_)
    lib_.keep_loaded();
  else
    lib_.close();
  if (error) *error = "libcurl could not be loaded: " + why;
  return nullptr;
}

void OnDemandLibrary::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (users_ == 0 || --users_ > 0 || kept_) return;
  functions_.global_cleanup();
  functions_ = Functions{};
  lib_.close();
}

void OnDemandLibrary::keep() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_ = true;
}

bool OnDemandLibrary::loaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lib_.is_open();
}

int OnDemandLibrary::loads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loads_;
}

Use::Use(OnDemandLibrary& library, std::string* error) : library_(library), functions_(library.acquire(error)) {}

Use::~Use() {
  if (functions_) library_.release();
}

OnDemandLibrary& on_demand_library() {
  // Never destroyed: fetches may still run while the process exits.
  static OnDemandLibrary* library = new OnDemandLibrary();
  return *library;
}

const Library& process_library() {
  // Never destroyed: fetches may still run while the process exits.
  static const Library* library = new Library();
  return *library;
}

}  // namespace curlapi

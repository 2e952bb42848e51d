#pragma once
// libcurl, loaded when a program first fetches from the web. Linking it would
// map and relocate it and the thirty-odd libraries it needs (TLS, SSH, LDAP,
// Kerberos, HTTP/2) in every run, though most runs never fetch anything.
// <curl/curl.h> still gives the types and constants; the calls go through
// the table below.

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "platform/dynamic_library.h"

namespace curlapi {

// The libcurl calls the suite makes, typed from <curl/curl.h>.
struct Functions {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_header) easy_header = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_free) free = nullptr;
};

extern const char* const kLibraryName;  // "libcurl.so.4"

// One load of a libcurl: the first get() opens the library, binds the table
// and runs curl_global_init, once, whichever thread comes first; every later
// call gives the same outcome without trying again. A library that loaded is
// never unloaded.
class Library {
 public:
  explicit Library(std::string name = kLibraryName);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The table, or nullptr with "libcurl could not be loaded: <reason>" in
  // *error (when error is not null). The first failure is logged once.
  const Functions* get(std::string* error = nullptr) const;
  const std::string& name() const { return name_; }

 private:
  void load() const;

  const std::string name_;
  mutable std::once_flag once_;
  // Written only inside the once call; read after it.
  mutable platform::DynamicLibrary lib_;
  mutable Functions functions_;
  mutable bool ok_ = false;
  mutable std::string error_;
};

// The process's libcurl (kLibraryName).
const Library& process_library();
inline const Functions* functions(std::string* error = nullptr) { return process_library().get(error); }

}  // namespace curlapi

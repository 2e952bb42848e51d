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
  decltype(&curl_global_cleanup) global_cleanup = nullptr;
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

// libcurl loaded only while it is used, for a program that fetches rarely
// and idles in between (the System service checks once a day): the first
// use opens the library and runs curl_global_init; the end of the last one
// runs curl_global_cleanup and closes it, and the memory of libcurl and the
// libraries it brought goes back. A failed load is tried again at the next
// use. Uses may overlap, from any threads.
class OnDemandLibrary {
 public:
  explicit OnDemandLibrary(std::string name = kLibraryName);
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;
  ~OnDemandLibrary();

  // One more use: the table, or nullptr with "libcurl could not be loaded:
  // <reason>" in *error (when error is not null; no use is then counted).
  const Functions* acquire(std::string* error = nullptr);
  // One use less; the last one closes the library unless it is kept.
  void release();
  // Keeps the library open for the rest of the process: a transfer may have
  // left a libcurl thread behind (a host name lookup that outlived its
  // transfer), and its code must stay.
  void keep();
  bool loaded() const;
  // How often the library was opened (tests).
  int loads() const;
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  mutable std::mutex mutex_;  // guards everything below
  int users_ = 0;
  bool kept_ = false;
  int loads_ = 0;
  platform::DynamicLibrary lib_;
  Functions functions_;
};

// One use of an OnDemandLibrary for as long as this object lives.
class Use {
 public:
  explicit Use(OnDemandLibrary& library, std::string* error = nullptr);
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  // nullptr when the library could not be loaded.
  const Functions* functions() const { return functions_; }
  OnDemandLibrary& library() const { return library_; }

 private:
  OnDemandLibrary& library_;
  const Functions* functions_;
};

// The process's on-demand libcurl (kLibraryName).
OnDemandLibrary& on_demand_library();

}  // namespace curlapi

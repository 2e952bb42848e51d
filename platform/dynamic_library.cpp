/*
 * Wraps one dlopen handle that the object owns, null meaning closed; a failed open or look-up
 * leaves its reason in error_. Opening, move assignment and destruction all release a held library
 * through close. dlerror is emptied before each loader call, so that a text read afterwards
 * belongs to that call.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

namespace platform {

namespace {

// dlerror's text is per thread and cleared by reading it.
std::string loader_error(const char* fallback) {
  const char* text = dlerror();
  return text ? text : fallback;
}

}  // namespace

DynamicLibrary::~DynamicLibrary() { close(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  // Without this check a self-move would close the library it is about to take over.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool DynamicLibrary::open(const std::string& name) {
  close();
  error_.clear();
  if (name.empty()) {
    error_ = "no library name";
    return false;
  }
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols from satisfying those of libraries loaded later.
  handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    error_ = loader_error("cannot open the library");
    return false;
  }
  return true;
}

void* DynamicLibrary::symbol(const std::string& name) {
  if (!handle_) {
    error_ = "the library is not open";
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, name.c_str());
  // A symbol may legitimately have the address 0: only dlerror tells.
  if (!address) {
    error_ = loader_error(("undefined symbol: " + name).c_str());
    return nullptr;
  }
  return address;
}

void DynamicLibrary::close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace platform

#pragma once
// Shared libraries loaded at run time, for optional dependencies that most
// runs never need (their code and relocations cost memory from the start).

#include <string>

namespace platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads a library by file name (searched like a program's own libraries)
  // or path, resolving every symbol now. False with the loader's reason in
  // error() when it cannot be loaded; an open library is closed first.
  bool open(const std::string& name);
  bool is_open() const { return handle_ != nullptr; }
  // The address of an exported symbol; nullptr with error() set when the
  // library has no such symbol or is not open.
  void* symbol(const std::string& name);
  const std::string& error() const { return error_; }
  // Leaves the library loaded for the rest of the process, whatever happens
  // to this object: for libraries whose global state or exit handlers must
  // not outlive their code.
  void keep_loaded() { handle_ = nullptr; }
  void close();

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace platform

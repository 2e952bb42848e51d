/*
 * Gives each test a temporary folder tree, points the ProgramData environment variable at it so
 * that the path helpers resolve inside it, and deletes the tree afterwards.
 */
#pragma once
// A fresh ProgramData root per test, with "Orvik Audio" inside it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace systemsvc::testing {

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-system-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The variable belongs to the whole process and stays set after the test; the next SetUp
    // overwrites it, so these tests cannot share a process in parallel.
    setenv("ProgramData", root_.c_str(), 1);
    data_ = root_ + "/Orvik Audio";
    std::filesystem::create_directories(data_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string path(const std::string& rel) const { return data_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the test reads it.
    std::ofstream(path(rel), std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }

  std::string root_;
  std::string data_;
};

}  // namespace systemsvc::testing

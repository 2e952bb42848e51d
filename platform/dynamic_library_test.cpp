/*
 * Opens the system's math library to follow a handle through look-up, move and close, then tries
 * names that cannot be loaded. Error texts are searched for a fragment only, because the remaining
 * wording is the loader's.
 */
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(DynamicLibrary, OpensALibraryAndFindsItsSymbols) {
  platform::DynamicLibrary lib;
  ASSERT_TRUE(lib.open("libm.so.6")) << lib.error();
  EXPECT_TRUE(lib.is_open());
  // dlsym gives an untyped address, so the cast must match the C signature of cos; nothing checks
  // it.
  auto* cos_fn = reinterpret_cast<double (*)(double)>(lib.symbol("cos"));
  ASSERT_NE(cos_fn, nullptr) << lib.error();
  EXPECT_DOUBLE_EQ(cos_fn(0.0), 1.0);

  EXPECT_EQ(lib.symbol("no_such_symbol_in_libm"), nullptr);
  EXPECT_NE(lib.error().find("no_such_symbol_in_libm"), std::string::npos) << lib.error();
  // A failed look-up leaves the library usable.
  EXPECT_NE(lib.symbol("sin"), nullptr);

  // Moving hands the library over; the source is closed.
  platform::DynamicLibrary moved = std::move(lib);
  // Reading lib after the move is intended: the move constructor leaves its handle null.
  EXPECT_FALSE(lib.is_open());
  EXPECT_NE(moved.symbol("sqrt"), nullptr);
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(moved.symbol("sqrt"), nullptr);
  EXPECT_FALSE(moved.error().empty());
}

TEST(DynamicLibrary, MissingLibrariesGiveTheLoadersReason) {
  struct Case {
    const char* name;
    const char* in_error;
  };
  const Case cases[] = {
      {"liborvik-not-there.so.1", "liborvik-not-there.so.1"},
      {"/nonexistent/folder/libx.so", "/nonexistent/folder/libx.so"},
      {"", "no library name"},
  };
  for (const Case& c : cases) {
    // A new object per row, so no error text carries over from the row before.
    platform::DynamicLibrary lib;
    EXPECT_FALSE(lib.open(c.name)) << c.name;
    EXPECT_FALSE(lib.is_open());
    EXPECT_NE(lib.error().find(c.in_error), std::string::npos) << lib.error();
    EXPECT_EQ(lib.symbol("cos"), nullptr);
  }
  // A file that is not a shared object at all.
  platform::DynamicLibrary lib;
  // This file exists and is readable, so the refusal comes from its content.
  EXPECT_FALSE(lib.open("/proc/self/status"));
  EXPECT_FALSE(lib.error().empty());
}

}  // namespace

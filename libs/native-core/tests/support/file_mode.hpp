#pragma once
// The permission bits of a file, for the tests that check what a folder or file was created with.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace zephalt::testing {

// The permission bits of `path`; a failed expectation (and 0) when it can't be read.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

}  // namespace zephalt::testing

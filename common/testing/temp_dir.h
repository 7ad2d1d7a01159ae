// A fresh directory under /tmp for one test, removed with everything in it
// when the object goes. A test that cannot have one fails; the directory
// then reads as empty and nothing is removed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/fileutil.h"

namespace ql::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ql-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << errnoText(errno);
      return;
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return joinPath(path_, name); }

 private:
  std::string path_;
};

// A fixture with a fresh directory under /tmp, `dir_`, removed with its
// contents afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string dir_ = tmp_.path();
};

}  // namespace ql::testing

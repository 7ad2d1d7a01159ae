// The vetting tests' kit (never part of ql_config). Its fixture: a fresh
// directory T under /tmp, by its real path so that messages show what the
// vetting sees, holding the data directory T/data and the helper's run
// directory T/data/run, both root's and 0755. The vetting takes a path only
// through directories root alone can change, so every test on it skips
// unless root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "clients/core/helper/config/sanitize.h"
#include "common/fileutil.h"
#include "common/json_encode.h"
#include "common/json_tree.h"
#include "common/testing/needs_root.h"
#include "common/testing/temp_dir.h"

namespace ql::configtest {

// `inner` at `depth` levels of alternating objects ({"a": ...}) and arrays,
// an object outermost.
inline std::string nested(const std::string& inner, size_t depth) {
  std::string doc;
  for (size_t i = 0; i < depth; i++) doc += i % 2 ? "[" : "{\"a\":";
  doc += inner;
  for (size_t i = depth; i-- > 0;) doc += i % 2 ? "]" : "}";
  return doc;
}

class VettingTest : public ::testing::Test {
 protected:
  void SetUp() final {
    QL_SKIP_UNLESS_ROOT(kVettingNeedsRoot);
    ASSERT_FALSE(tmp_.path().empty());
    char* real = realpath(tmp_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    t_ = real;
    free(real);
    data_ = t_ + "/data";
    run_ = data_ + "/run";
    dirs({data_, run_});
    layOut();
  }
  // What a fixture adds around the two directories; runs only once they
  // stand, and a fatal failure in it keeps the test from running.
  virtual void layOut() {}

  static void dirs(std::initializer_list<std::string> paths) {
    for (const std::string& d : paths) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  }
  // A file holding `text`, with `mode` whatever the umask.
  static void file(const std::string& path, mode_t mode, std::string_view text = "x") {
    ASSERT_TRUE(writeFile(path, text, mode).ok()) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }
  // A link at `at` to `target`, owned by `owner`.
  static void link(const std::string& target, const std::string& at, uid_t owner = 0) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
  }

  Result<std::string> sanitize(std::string_view config) { return sanitizeConfig(config, {data_}, run_); }
  // The message, or "ok: " and the text written.
  std::string outcome(std::string_view config) {
    auto r = sanitize(config);
    return r.ok() ? "ok: " + *r : r.message();
  }
  // `config` passes, and comes out as the encoder writes it.
  void expectUnchanged(const std::string& config) {
    auto tree = config::parseTree(config);
    ASSERT_TRUE(tree.ok()) << config;
    EXPECT_EQ(outcome(config), "ok: " + config::encodeTree(tree->root)) << config;
  }

  testing::TempDir tmp_;
  std::string t_, data_, run_;
};

}  // namespace ql::configtest

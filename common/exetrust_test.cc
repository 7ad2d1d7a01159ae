/*
 * Tries the root-only path check and the trusted open on real files under /tmp, with owners, modes
 * and links set as root. The fixture builds one plain tree that passes; the table test rebuilds it
 * for each row, applies that row's layout, and compares the exact message of the check and whether
 * the open succeeds. The remaining tests start from the same tree and cover relative paths, the
 * life of the held descriptor and a program that does not exist.
 */
#include "common/exetrust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "common/fileutil.h"
#include "common/testing/needs_root.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

// The expected messages spell this out as "uid 501", so both must change together.
constexpr uid_t kUser = 501;

// A root-owned tree under a fresh directory: bin/core (0755) is the program;
// each case then changes one thing about it.
class ExeTrust : public ::testing::Test {
 public:
  void SetUp() override {
    QL_SKIP_UNLESS_ROOT("each case chowns its tree to root or to uid 501");
    // The tree sits below /tmp, so even the plain layout passes only because a sticky directory
    // may be writable by all.
    char tmpl[] = "/tmp/ql-exetrust-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    t_ = tmpl;
    chmod(t_.c_str(), 0755);
    dir("bin", 0755);
    file("bin/core", 0755);
  }
  void TearDown() override {
    // Empty when SetUp stopped before it made a tree. remove_all deletes links themselves and
    // leaves their targets alone.
    if (!t_.empty()) fs::remove_all(t_);
  }

  std::string at(const std::string& rel) const { return t_ + "/" + rel; }
  // The parent must already exist, so layouts build from the outside in. A failed ASSERT leaves
  // only this helper, not the calling test.
  void dir(const std::string& rel, mode_t mode, uid_t uid = 0) const {
    ASSERT_EQ(mkdir(at(rel).c_str(), 0700), 0) << rel;
    set(rel, mode, uid);
  }
  void file(const std::string& rel, mode_t mode, uid_t uid = 0) const {
    ASSERT_TRUE(writeFile(at(rel), "#!/bin/sh\n", 0700).ok()) << rel;
    set(rel, mode, uid);
  }
  void link(const std::string& rel, const std::string& target, uid_t uid = 0) const {
    ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0) << rel;
    // lchown gives the link itself away; chown would follow it and change the owner of the target.
    ASSERT_EQ(lchown(at(rel).c_str(), uid, 0), 0);
  }
  // chmod after mkdir/open: the umask must not decide what a case tests.
  void set(const std::string& rel, mode_t mode, uid_t uid) const {
    // The group is 0 throughout, hence "group 0" in the group-writable case.
    ASSERT_EQ(chown(at(rel).c_str(), uid, 0), 0);
    ASSERT_EQ(chmod(at(rel).c_str(), mode), 0);
  }

  std::string t_;
};

TEST_F(ExeTrust, RefusesWhatOthersCanChange) {
  struct Case {
    const char* name;
    std::function<void(ExeTrust&)> layout;
    const char* path;   // relative to the tree
    std::string error;  // "" when allowed; "@" stands for the tree's path
  } cases[] = {
      {"root's own layout", [](ExeTrust&) {}, "bin/core", ""},
      {"file owned by another user", [](ExeTrust& f) { f.set("bin/core", 0755, kUser); },
       "bin/core", "@/bin/core is writable by uid 501"},
      {"group-writable file", [](ExeTrust& f) { f.set("bin/core", 0775, 0); }, "bin/core",
       "@/bin/core is writable by group 0"},
      {"world-writable file", [](ExeTrust& f) { f.set("bin/core", 0757, 0); }, "bin/core",
       "@/bin/core is writable by every user"},
      {"world-writable parent", [](ExeTrust& f) { f.set("bin", 0777, 0); }, "bin/core",
       "@/bin/core: @/bin is writable by every user"},
      {"parent owned by another user", [](ExeTrust& f) { f.set("bin", 0755, kUser); },
       "bin/core", "@/bin/core: @/bin is writable by uid 501"},
      {"sticky world-writable parent holding a root-owned directory",
       [](ExeTrust& f) {
         f.dir("tmp", 01777);
         f.dir("tmp/app", 0755);
         f.file("tmp/app/core", 0755);
       },
       "tmp/app/core", ""},
      {"sticky world-writable parent holding another user's directory",
       [](ExeTrust& f) {
         f.dir("tmp", 01777);
         f.dir("tmp/app", 0755, kUser);
         // The program is root's, but uid 501 owns the directory around it and could put another
         // file there, so the error names the directory.
         f.file("tmp/app/core", 0755);
       },
       "tmp/app/core", "@/tmp/app/core: @/tmp/app is writable by uid 501"},
      {"world-writable parent without the sticky bit",
       [](ExeTrust& f) {
         f.dir("pub", 0777);
         f.dir("pub/app", 0755);
         f.file("pub/app/core", 0755);
       },
       "pub/app/core", "@/pub/app/core: @/pub is writable by every user"},
      {"link to a user-owned file",
       [](ExeTrust& f) {
         f.file("mine", 0755, kUser);
         // Relative targets start at the link's own directory: from bin, "../mine" is the tree's
         // mine. The error gives the requested path first, then the offender.
         f.link("bin/kernel", "../mine");
       },
       "bin/kernel", "@/bin/kernel: @/mine is writable by uid 501"},
      {"link through a user-owned directory",
       [](ExeTrust& f) {
         f.dir("home", 0755, kUser);
         // Only home belongs to uid 501; that is enough, since its owner can rename app whoever
         // owns app.
         f.dir("home/app", 0755);
         f.file("home/app/core", 0755);
         f.link("bin/kernel", "@/home/app/core");
       },
       "bin/kernel", "@/bin/kernel: @/home is writable by uid 501"},
      {"root's link in a sticky directory to root's file",
       [](ExeTrust& f) {
         f.dir("tmp", 01777);
         f.link("tmp/kernel", "../bin/core");
       },
       "tmp/kernel", ""},
      {"another user's link in a sticky directory",
       [](ExeTrust& f) {
         f.dir("tmp", 01777);
         f.link("tmp/kernel", "../bin/core", kUser);
       },
       "tmp/kernel", "@/tmp/kernel is a link owned by uid 501"},
      {"dot-dot and dots on the way", [](ExeTrust&) {}, "bin/./../bin//core", ""},
      {"a directory, not a file", [](ExeTrust&) {}, "bin", "@/bin is not a regular file"},
      {"link loop",
       [](ExeTrust& f) {
         f.link("a", "b");
         f.link("b", "a");
       },
       "a", "stat @/a: too many levels of symbolic links"},
      {"a file on the way", [](ExeTrust&) {}, "bin/core/x", "stat @/bin/core/x: not a directory"},
      {"missing file", [](ExeTrust&) {}, "bin/none", "stat @/bin/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the tree of the fixture or of the row before, so no change carries over from one
    // row to the next.
    TearDown();
    SetUp();
    c.layout(*this);
    auto expand = [&](std::string s) {
      // The loop ends because the tree's path, put in for each "@", holds no "@" itself.
      for (size_t i; (i = s.find('@')) != std::string::npos;) s.replace(i, 1, t_);
      return s;
    };
    // Link targets written with "@" are made absolute here.
    for (const auto& e : fs::recursive_directory_iterator(t_)) {
      if (!e.is_symlink()) continue;
      std::string target = fs::read_symlink(e.path());
      if (target.find('@') == std::string::npos) continue;
      // The new link would belong to root, so the old owner is noted here and restored below.
      uid_t owner = 0;
      struct stat st;
      if (lstat(e.path().c_str(), &st) == 0) owner = st.st_uid;
      fs::remove(e.path());
      ASSERT_EQ(symlink(expand(target).c_str(), e.path().c_str()), 0);
      ASSERT_EQ(lchown(e.path().c_str(), owner, 0), 0);
    }
    std::string path = at(c.path);
    Status s = checkRootOnly(path);
    EXPECT_EQ(s.message(), expand(c.error));
    Result<TrustedExe> exe = openTrusted(path);
    // A missing file fails the check but not the open, which then holds no descriptor: bin/none
    // gives ok with fd -1, while bin/core/x (not a directory) fails both.
    bool missing = c.error.find("no such file") != std::string::npos;
    EXPECT_EQ(exe.ok(), c.error.empty() || missing);
    if (exe.ok()) {
      EXPECT_EQ(exe->fd() >= 0, !missing);
    }
  }
}

TEST_F(ExeTrust, RelativePathIsRefused) {
  EXPECT_EQ(checkRootOnly("bin/core").message(), "bin/core is not an absolute path");
  EXPECT_FALSE(openTrusted("bin/core").ok());
}

TEST_F(ExeTrust, OpenFileStaysClearOfStandardStreamsAndClosesWithTheRecord) {
  int fd;
  {
    Result<TrustedExe> exe = openTrusted(at("bin/core"));
    ASSERT_TRUE(exe.ok()) << exe.message();
    fd = exe->fd();
    EXPECT_GE(fd, 4);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    TrustedExe moved = std::move(*exe);
    // The move must take the descriptor away from the source, or both destructors would close it.
    EXPECT_EQ(exe->fd(), -1);
    EXPECT_EQ(moved.fd(), fd);
  }
  // The number is closed once the block ends; this holds only while nothing opens another file in
  // between, which could reuse it.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(ExeTrust, MissingProgramRunsNothing) {
  Result<TrustedExe> exe = openTrusted(at("bin/none"));
  ASSERT_TRUE(exe.ok());
  SpawnSpec spec;
  spec.argv = {at("bin/none")};
  EXPECT_EQ(exe->prepare(spec).message(),
            "fork/exec " + at("bin/none") + ": no such file or directory");
}

}  // namespace
}  // namespace ql

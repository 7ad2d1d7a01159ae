#include "clients/core/helper/config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/fileutil.h"
#include "common/json.h"
#include "common/unicode.h"
#include "common/testing/needs_root.h"

namespace ql {
namespace {

// A data directory with its run directory, and links inside and out:
//   T/data/run/rulesets/geo.db   a file
//   T/data/other/                a directory
//   T/data/run/in       -> ../other          stays inside
//   T/data/run/out      -> T/outside         leaves the data directory
//   T/data/run/cache.db -> T/outside/cache.db (a file)
//   T/data/run/dangling -> T/none/zzz       its target does not exist
//   T/data/run/dangling-in -> ../other/new  nor does this one, but inside
//   T/data/run/loop     -> loop
//   T/data/run/chain    -> in2 -> in         two links deep
//   T/link-to-data      -> data
//   T/data-evil/, T/outside/
constexpr const char* kCreatedInRun =
    " would be created in the helper's run directory; name a file in the data directory";
constexpr const char* kIsInRun = " is in the helper's run directory; name a file in the data directory";

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QL_SKIP_UNLESS_ROOT(kVettingNeedsRoot);
    char tmpl[] = "/tmp/paths_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char* real = realpath(tmpl, nullptr);
    t_ = real;
    free(real);
    data_ = t_ + "/data";
    run_ = data_ + "/run";
    for (const char* d : {"/data", "/data/run", "/data/run/rulesets", "/data/other", "/outside", "/data-evil"}) {
      ASSERT_EQ(mkdir((t_ + d).c_str(), 0755), 0) << d;
    }
    ASSERT_TRUE(writeFile(run_ + "/rulesets/geo.db", "x", 0644).ok());
    ASSERT_TRUE(writeFile(t_ + "/outside/cache.db", "x", 0644).ok());
    link("../other", run_ + "/in");
    link(t_ + "/outside", run_ + "/out");
    link(t_ + "/outside/cache.db", run_ + "/cache.db");
    link(t_ + "/none/zzz", run_ + "/dangling");
    link("../other/new", run_ + "/dangling-in");
    link("loop", run_ + "/loop");
    link("in", run_ + "/in2");
    link("in2", run_ + "/chain");
    link("data", t_ + "/link-to-data");
  }
  void TearDown() override {
    if (t_.empty()) return;
    std::string cmd = "rm -rf '" + t_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  static void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
  }

  // checkPaths of `json` with the data directory allowed and the run
  // directory as the base; "" when it passes.
  std::string check(const std::string& json) {
    auto tree = config::parseTree(json);
    EXPECT_TRUE(tree.ok()) << json;
    Status s = checkPaths(tree->root, {data_}, run_);
    return s.ok() ? "" : s.message();
  }

  std::string outside(const std::string& key, const std::string& path) {
    return "config: " + key + " " + quote(path) + " is outside the allowed directories";
  }

  std::string t_, data_, run_;
};

TEST_F(PathsTest, OnePathValue) {
  struct Case {
    std::string value;
    std::string refusedAs;  // the path the message shows; empty: passes
    const char* why = " is outside the allowed directories";
  } cases[] = {
      {"rulesets/geo.db", ""},
      {"rulesets/new.srs", ""},              // judged by its deepest existing ancestor
      {"rules/new/deeper/file.srs", ""},     // a subdirectory of the run directory is the kernel's
      // A path that may be written must not make a directory where a data
      // file would go (the kernel's MkdirAll of its parents).
      {"rulesets/new/deeper/file.srs", run_ + "/rulesets/new/deeper/file.srs",
       " would make a directory among the data files"},
      {"./rulesets/../rulesets/geo.db", ""},
      {"../x", ""},                          // lands in the data directory
      {"../../x", t_ + "/x"},                // the joined absolute path is shown
      {"", ""},                              // the run directory itself
      {data_ + "/anything", ""},
      // The helper's run directory, what holds it and what lies directly in
      // it are the helper's.
      {data_, data_, " holds the helper's run directory"},
      {data_ + "/", data_ + "/", " holds the helper's run directory"},
      {".", run_, " holds the helper's run directory"},
      // Judged by what the path lands on, also where the walk to it went
      // through a missing element or a link as its last one.
      {"nope/..", run_, " holds the helper's run directory"},
      {"nope/../..", data_, " holds the helper's run directory"},
      {"rulesets/..", run_, " holds the helper's run directory"},
      {"rulesets/geo.db/..", run_ + "/rulesets", kIsInRun},
      {t_ + "/link-to-data", t_ + "/link-to-data", " holds the helper's run directory"},
      {t_ + "/link-to-data/", t_ + "/link-to-data/", " holds the helper's run directory"},
      {"new", run_ + "/new", kCreatedInRun},
      {"new/x", ""},
      {"/etc/passwd", "/etc/passwd"},
      {t_ + "/data-evil/x", t_ + "/data-evil/x"},
      {"in/x", ""},                          // a link that stays inside
      {"chain/new/x", ""},
      {"out/secret", run_ + "/out/secret"},  // a link that leaves
      {"out/not/yet", run_ + "/out/not/yet"},
      // A link is followed before the ".." after it, as when the kernel
      // opens the path; the message shows absolute values as written and
      // relative ones joined and cleaned.
      {run_ + "/out/../run/x", run_ + "/out/../run/x"},
      {"out/../x", run_ + "/x"},
      {"out/../cache.db", run_ + "/cache.db"},
      {"in/../x", run_ + "/x", kCreatedInRun},  // the kernel may clean it first: run/x
      {"in/../other/x", ""},  // physically data/other/x, lexically run/other/x: both pass

      // The kernel would create a dangling link's target.
      {"dangling", run_ + "/dangling"},
      {"dangling/x", run_ + "/dangling/x"},
      {"dangling-in", ""},
      {"dangling-in/x", ""},
      {"loop/x", ""},  // the kernel's open fails as the walk does
      {"rulesets/geo.db/x", ""},
      // Pinned for the cache file alone: any other option follows the link.
      {"cache.db", run_ + "/cache.db"},
      {run_ + "//cache.db", run_ + "//cache.db"},
      {t_ + "/link-to-data/x", ""},
  };
  for (const Case& c : cases) {
    std::string value;
    json::appendString(value, c.value);
    std::string got = check(R"({"path":)" + value + "}");
    EXPECT_EQ(got, c.refusedAs.empty() ? "" : "config: path " + quote(c.refusedAs) + c.why) << c.value;
  }
}

TEST_F(PathsTest, BackslashIsNoPlainRelativePath) {
  EXPECT_EQ(check(R"({"rule_file":"\\evil"})"), R"(config: rule_file "\\evil" is not a plain relative path)");
  EXPECT_EQ(check(R"({"rule_file":"rulesets/a\\b"})"), "");
}

TEST_F(PathsTest, WhichMembersAreChecked) {
  struct Case {
    const char* json;
    const char* key;  // the member named in the refusal; nullptr: passes
  } cases[] = {
      {R"({"type":"ws","path":"/etc/passwd"})", nullptr},
      {R"({"type":"http","path":"/etc/passwd"})", nullptr},
      {R"({"type":"httpupgrade","path":"/etc/passwd"})", nullptr},
      {R"({"type":"https","path":"/etc/passwd"})", nullptr},
      {R"({"type":"h3","path":"/etc/passwd"})", nullptr},
      {R"({"type":"grpc","path":"/etc/passwd"})", "path"},
      {R"({"type":"WS","path":"/etc/passwd"})", "path"},
      {R"({"type":1,"path":"/etc/passwd"})", "path"},
      {R"({"path":"/etc/passwd"})", "path"},
      // Only "path" is an HTTP request path in those objects.
      {R"({"type":"ws","key_path":"/etc/passwd/x"})", "key_path"},
      {R"({"outbounds":[{"type":"vmess","transport":{"type":"ws","path":"/ray"}},{"type":"vless","tls":{"key_path":"/etc/k"}}]})", "key_path"},
      {R"({"a":{"b":[[{"data_directory":"/etc"}]]}})", "data_directory"},
      {R"({"rule_files":[]})", nullptr},
      {R"({"rule_files":["rulesets/a","/etc/x"]})", "rule_files"},
      {R"({"rule_files":["rulesets/a",1]})", nullptr},  // every text checked, the rest walked
      {R"({"rule_files":["/etc/x",1]})", "rule_files"},
      {R"({"rule_files":["rulesets/a",1,{"path":"/etc/x"}]})", "path"},
      {R"({"config_path":{"path":"/etc"}})", "path"},
      {R"({"config_path":1,"log_file":true,"x_paths":null})", nullptr},
      {R"({"files":"/etc/x","paths":["/etc"],"cache_dir":"/etc","file":"/etc/x","Path":"/etc"})", nullptr},
      // Programs that route and DNS rules match a process by; never opened.
      {R"({"route":{"rules":[{"process_path":["/Applications/Telegram.app/Contents/MacOS/Telegram"]}]}})", nullptr},
      {R"({"dns":{"rules":[{"process_path":"/usr/bin/curl"}]}})", nullptr},
      {R"({"process_path":[{"path":"/etc/x"}]})", "path"},
      {R"({"executable_path":"/usr/local/bin/tool"})", "executable_path"},
      {R"({"process_path_x":"/usr/bin/curl"})", nullptr},
      {R"({"my_process_path":"/usr/bin/curl"})", "my_process_path"},
  };
  for (const Case& c : cases) {
    std::string got = check(c.json);
    if (c.key == nullptr) {
      EXPECT_EQ(got, "") << c.json;
    } else {
      EXPECT_TRUE(got.starts_with(std::string("config: ") + c.key + " ")) << c.json << ": " << got;
      EXPECT_TRUE(got.ends_with(" is outside the allowed directories")) << c.json << ": " << got;
    }
  }
}

TEST_F(PathsTest, DeepestRequestDocument) {
  constexpr size_t kDepth = 9999;
  auto nest = [](const std::string& inner) {
    std::string doc;
    for (size_t i = 0; i < kDepth; i++) doc += i % 2 ? "[" : "{\"a\":";
    doc += inner;
    for (size_t i = kDepth; i-- > 0;) doc += i % 2 ? "]" : "}";
    return doc;
  };
  EXPECT_EQ(check(nest(R"({"path":"/etc/x"})")), outside("path", "/etc/x"));
  EXPECT_EQ(check(nest(R"({"path":"rulesets/x"})")), "");
}

TEST_F(PathsTest, Resolve) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/", "/"},
      {run_, run_},
      {run_ + "/in", data_ + "/other"},
      {run_ + "/in/a/b", data_ + "/other/a/b"},
      {run_ + "/chain/a", data_ + "/other/a"},
      {run_ + "/out", t_ + "/outside"},
      {run_ + "/cache.db", t_ + "/outside/cache.db"},
      {run_ + "/dangling", t_ + "/none/zzz"},
      {run_ + "/dangling/x", t_ + "/none/zzz/x"},
      {run_ + "/dangling-in/x/../y", data_ + "/other/new/y"},
      {run_ + "/loop/x", run_ + "/loop/x"},
      {t_ + "/none/a/b", t_ + "/none/a/b"},
      {run_ + "/rulesets/geo.db/x", run_ + "/rulesets/geo.db/x"},
      {t_ + "/link-to-data/run/in", data_ + "/other"},
      {t_ + "//data/./run/in/", data_ + "/other"},
      {run_ + "/out/../x", t_ + "/x"},
      {run_ + "/in/../x/y", data_ + "/x/y"},
      {run_ + "/nope/../x", run_ + "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.in), c.want) << c.in;

  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  char* realCwd = realpath(cwd, nullptr);
  EXPECT_EQ(resolve("no-such-entry-here/a"), std::string(realCwd) + "/no-such-entry-here/a");
  free(realCwd);
  free(cwd);
}

TEST_F(PathsTest, Under) {
  EXPECT_FALSE(under("", {data_}));
  EXPECT_FALSE(under("data/x", {data_}));
  EXPECT_TRUE(under(data_, {data_}));
  EXPECT_TRUE(under(data_ + "/", {data_ + "/"}));
  EXPECT_TRUE(under(data_ + "/new/x", {data_}));
  EXPECT_FALSE(under(t_ + "/data-evil", {data_}));
  EXPECT_FALSE(under(t_, {data_}));
  EXPECT_FALSE(under(run_ + "/out/x", {data_}));
  EXPECT_TRUE(under(run_ + "/out/x", {data_, t_ + "/outside"}));
  // Allowed directories are resolved too.
  EXPECT_TRUE(under(data_ + "/x", {t_ + "/link-to-data"}));
  EXPECT_TRUE(under(t_ + "/link-to-data/x", {data_ + "/./run/.."}));
}

TEST_F(PathsTest, ManyPathsInOneDirectory) {
  // The walk remembers directories it has resolved; links among many
  // siblings must still be noticed one by one.
  std::string doc = R"({"rule_set":[)";
  for (int i = 0; i < 500; i++) doc += R"({"path":"rulesets/r)" + std::to_string(i) + R"(.srs"},)";
  link(t_ + "/outside", run_ + "/rulesets/escape");
  doc += R"({"path":"rulesets/escape/r.srs"}]})";
  EXPECT_EQ(check(doc), outside("path", run_ + "/rulesets/escape/r.srs"));
}

}  // namespace
}  // namespace ql

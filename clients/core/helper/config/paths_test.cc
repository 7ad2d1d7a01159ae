#include "clients/core/helper/config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clients/core/helper/config/sanitize.h"
#include "clients/core/helper/config/testing/vetting_fixture.h"
#include "common/fileutil.h"
#include "common/json.h"
#include "common/json_encode.h"
#include "common/json_tree.h"
#include "common/unicode.h"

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

class PathsTest : public configtest::VettingTest {
 protected:
  void layOut() override {
    dirs({run_ + "/rulesets", data_ + "/other", t_ + "/outside", t_ + "/data-evil"});
    file(run_ + "/rulesets/geo.db", 0644);
    file(t_ + "/outside/cache.db", 0644);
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
  EXPECT_EQ(check(configtest::nested(R"({"path":"/etc/x"})", kDepth)), outside("path", "/etc/x"));
  EXPECT_EQ(check(configtest::nested(R"({"path":"rulesets/x"})", kDepth)), "");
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

// Paths as the kernel reads them, in whole configurations: both the
// reading that follows each link before the ".." after it and the one that
// cleans the text first, through entries only root can change, clear of the
// helper's own names. One table per class, each case tried with several
// options, beside configurations that must pass byte for byte.
constexpr uid_t kUser = 501;

// An option that names one path, as a whole configuration around it.
struct Option {
  const char* key;
  const char* before;  // the configuration up to the path's text
  const char* after;
};

const Option kMasquerade{"directory", R"({"inbounds":[{"type":"hysteria2","listen":"127.0.0.1","masquerade":{"type":"file","directory":)", "}}]}"};
const Option kTailscale{"state_directory", R"({"endpoints":[{"type":"tailscale","tag":"ts","state_directory":)", "}]}"};
const Option kSSMCache{"cache_path", R"({"services":[{"type":"ssm-api","listen":"127.0.0.1","servers":{},"cache_path":)", "}]}"};
const Option kDERP{"config_path", R"({"services":[{"type":"derp","listen":"::","config_path":)", "}]}"};
const Option kRuleSet{"path", R"({"route":{"rule_set":[{"type":"local","tag":"r","format":"binary","path":)", "}]}}"};
const Option kACME{"data_directory", R"({"inbounds":[{"type":"vless","listen":"127.0.0.1","tls":{"enabled":true,"acme":{"domain":["x.example"],"data_directory":)", "}}}]}"};
const Option kCertificate{"certificate_path", R"({"outbounds":[{"type":"vless","tag":"v","server":"s","server_port":443,"tls":{"enabled":true,"certificate_path":)", "}}]}"};
const Option kSSHKey{"private_key_path", R"({"outbounds":[{"type":"ssh","tag":"s","server":"s","private_key_path":)", "}]}"};

// Options the kernel writes through, creates or serves.
const Option* const kWriting[] = {&kMasquerade, &kTailscale, &kSSMCache, &kDERP, &kACME};
// Options it only reads.
const Option* const kReading[] = {&kRuleSet, &kCertificate, &kSSHKey};

// The data directory as a running helper leaves it, and the places around
// it that other users control:
//   T/data/helper.lock, T/data/run/{config.json,kernel.log,kernel.pid}
//   T/data/run/rulesets/geo.srs, T/data/run/flip/
//   T/pub/        root's, sticky and writable by every user (like /tmp)
//   T/data/mine/  owned by kUser;  T/data/open/  root's, writable by all;
//   T/data/sticky/ the same with the sticky bit
//   T/sys/ca.pem (0644), key.pem (0600), theirs.pem (kUser's); T/closed/ (0700)
class PathReadingTest : public configtest::VettingTest {
 protected:
  void layOut() override {
    // Searchable by all, as the way to a system file is.
    ASSERT_EQ(chmod(t_.c_str(), 0755), 0);
    dirs({run_ + "/rulesets", run_ + "/flip", t_ + "/pub", data_ + "/mine", data_ + "/open", data_ + "/sticky",
          t_ + "/sys", t_ + "/closed"});
    ASSERT_EQ(chmod((t_ + "/pub").c_str(), 01777), 0);
    ASSERT_EQ(chmod((data_ + "/open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((data_ + "/sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod((t_ + "/closed").c_str(), 0700), 0);
    ASSERT_EQ(chown((data_ + "/mine").c_str(), kUser, kUser), 0);
    for (const char* f : {"config.json", "kernel.log", "kernel.pid"}) file(run_ + "/" + f, 0600);
    file(data_ + "/helper.lock", 0644);
    file(run_ + "/rulesets/geo.srs", 0644);
    file(data_ + "/open/f", 0644);
    file(data_ + "/sticky/f", 0644);
    file(t_ + "/sys/ca.pem", 0644);
    file(t_ + "/sys/key.pem", 0600);
    file(t_ + "/sys/theirs.pem", 0644);
    ASSERT_EQ(chown((t_ + "/sys/theirs.pem").c_str(), kUser, kUser), 0);
    file(t_ + "/closed/ca.pem", 0644);
    file(t_ + "/pub/ca.pem", 0644);
  }

  static std::string with(const Option& o, const std::string& path) {
    std::string text;
    json::appendString(text, path);
    return o.before + text + o.after;
  }
  // `path` in option `o` passes, and comes out as the encoder writes it.
  void expectPasses(const Option& o, const std::string& path) { expectUnchanged(with(o, path)); }
  // `path` in option `o` is refused, showing `shown` (the value if
  // absolute, else the run directory joined with it) and then `why`.
  void expectRefused(const Option& o, const std::string& path, const std::string& why) {
    std::string shown = !path.empty() && path[0] == '/' ? path : joinPath(run_, path);
    EXPECT_EQ(outcome(with(o, path)), "config: " + std::string(o.key) + " " + quote(shown) + why)
        << o.key << " " << path;
  }

  struct Case {
    std::string path;
    std::string why;  // empty: passes
  };
  void expect(const Option& o, const Case& c) {
    if (c.why.empty()) {
      expectPasses(o, c.path);
    } else {
      expectRefused(o, c.path, c.why);
    }
  }
  void expectAll(std::initializer_list<const Option*> options, std::initializer_list<Case> cases) {
    for (const Option* o : options) {
      for (const Case& c : cases) expect(*o, c);
    }
  }

  static constexpr const char* kOutside = " is outside the allowed directories";
  static constexpr const char* kHelper = " names a file of the helper";
};

// A link where anyone may make one points deep into the data directory:
// followed first, "LINK/../../.." stays inside; cleaned first, as several
// options are, it is the directory that holds the link, or the root.
TEST_F(PathReadingTest, LexicalEscapesThroughALink) {
  // Root's own links to where the kernel would create directories: one
  // where every user may make links, one in the run directory.
  link(run_ + "/sub/a/b/c/d/e", t_ + "/pub/deep");
  link("sub/a/b/c/d/e", run_ + "/deep");
  const std::string pub = t_ + "/pub";
  for (const Option* o : kWriting) {
    for (const Case& c : {
             Case{pub + "/deep/../../..", kOutside},        // followed: run/sub/a/b; cleaned: T/..
             Case{pub + "/deep/..", kOutside},              // cleaned: T/pub
             Case{pub + "/deep/../../../..", kOutside},     // cleaned: "/", the whole disk
             Case{"deep/../../..", kOutside},               // cleaned: T
             Case{"deep/../..", " holds the helper's run directory"},  // cleaned: the data directory
             Case{"deep/../kernel.pid", kHelper},          // cleaned: run/kernel.pid
             Case{"deep/../sub/x", ""},                    // both readings below run/sub
         }) {
      expect(*o, c);
    }
  }
  // Read, the cleaned reading is a file only root may read.
  for (const Option* o : kReading) expectRefused(*o, pub + "/deep/../../sys/key.pem", kOutside);
  // The tor outbound's torrc is joined to its data directory the same way;
  // that directory must stay the kernel's private one.
  EXPECT_EQ(outcome(R"({"outbounds":[{"type":"tor","tag":"t","data_directory":"deep/../../../.."}]})"),
            R"(config: data_directory "deep/../../../.." must be empty: the kernel then makes a private one)");
}

// Every entry on the way must be one only root can change, and a missing
// one must be in a directory only root can write: otherwise the path can be
// redirected after it was judged.
TEST_F(PathReadingTest, EntriesOthersCanChangeOnTheWay) {
  link(run_ + "/rulesets", t_ + "/pub/theirs", kUser);
  link(run_ + "/rulesets", data_ + "/mine/link");
  const std::string theirs = t_ + "/pub/theirs";
  const std::string byUser = ", which is a link owned by uid " + std::to_string(kUser);
  for (const Option* o : {&kMasquerade, &kTailscale, &kSSMCache, &kDERP, &kACME, &kRuleSet, &kCertificate}) {
    for (const Case& c : {
             Case{theirs + "/x", " leads through " + theirs + byUser},
             Case{theirs + "/../theirs/x", " leads through " + theirs + byUser},
             Case{"../mine/x", " leads through " + data_ + "/mine, which is writable by uid 501"},
             Case{"../mine/link/geo.srs", " leads through " + data_ + "/mine, which is writable by uid 501"},
             Case{"../open/f", " leads through " + data_ + "/open, which is writable by every user"},
             Case{"../open/../x", " leads through " + data_ + "/open, which is writable by every user"},
             // Root's entries in a sticky directory stay root's; a name
             // missing there is anyone's to make first.
             Case{"../sticky/f", ""},
             Case{"../sticky/new", " would be created in " + data_ + "/sticky, which is writable by every user"},
             Case{"../sticky/new/x", " would be created in " + data_ + "/sticky, which is writable by every user"},
         }) {
      expect(*o, c);
    }
  }
  // Where nothing on the way is another user's, the same places pass.
  expectPasses(kDERP, "../other/x");
  expectPasses(kRuleSet, "rulesets/geo.srs");
}

// The helper's files are judged by identity and by name, wherever they
// are: in the data directory too, through other spellings and hard links,
// and whether the file exists now or only later.
TEST_F(PathReadingTest, TheHelpersFilesByOtherNames) {
  ASSERT_EQ(::link((run_ + "/config.json").c_str(), (data_ + "/hard").c_str()), 0);
  ASSERT_EQ(::link((data_ + "/helper.lock").c_str(), (run_ + "/rulesets/lock").c_str()), 0);
  for (const Option* o : {&kTailscale, &kSSMCache, &kDERP, &kRuleSet, &kCertificate, &kMasquerade}) {
    expectAll({o}, {
                       {"../helper.lock", kHelper},
                       {data_ + "/HELPER.LOCK/x", kHelper},
                       {"../helper.lock.unreadable.3", kHelper},
                       {"rulesets/../../helper.lock", kHelper},
                       {"../hard", kHelper},
                       {"rulesets/lock", kHelper},
                       {"kernel.pid/x", kHelper},            // a directory there would block the pid file
                       {"dns-backup.json/x", kHelper},       // not there yet: blocked all the same
                       {"Dns-Backup.JSON", kHelper},
                       {"vetted-config.json.tmp/x", kHelper},
                       {"kernel.log.1/x", kHelper},
                       {"kernel.launch.tmp", kHelper},
                       {"config.json.unreadable/x", kHelper},
                   });
  }
}

// What the sanitiser pins in the run directory is pinned for its own
// option only.
TEST_F(PathReadingTest, PinnedNamesBelongToTheirOption) {
  const std::string cache = " names the kernel's cache file, which only experimental.cache_file may name";
  const std::string acme = " names the run directory's ACME storage, which only an ACME data_directory may name";
  for (const Option* o : {&kMasquerade, &kTailscale, &kSSMCache, &kDERP, &kRuleSet, &kCertificate}) {
    expectAll({o}, {{"cache.db", cache}, {"Cache.DB/x", cache}, {"cache.db.tmp", cache}, {"acme", acme},
                    {"acme/certificates", acme}, {run_ + "/ACME/x", acme}});
  }
  expectPasses(kACME, "acme");
  expectPasses(kACME, "acme/site");
  expectRefused(kACME, "cache.db", cache);
  // An existing cache file, by identity: a hard link elsewhere is it too.
  file(run_ + "/cache.db", 0644);
  ASSERT_EQ(::link((run_ + "/cache.db").c_str(), (data_ + "/db").c_str()), 0);
  expectRefused(kSSMCache, "../db", cache);
  // The sanitiser's own pin passes, whatever was asked for.
  auto r = sanitizeConfig(R"({"experimental":{"cache_file":{"enabled":true,"path":"../db"}}})", {data_}, run_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_NE(r->find(quote(run_ + "/cache.db")), std::string::npos) << *r;
}

// No served directory may be, hold or lie in an ACME storage.
TEST_F(PathReadingTest, ServedDirectoryHoldingTheACMEStorage) {
  auto both = [](const std::string& served, const std::string& storage, bool url = false) {
    std::string s, a;
    json::appendString(s, url ? "file://" + served : served);
    json::appendString(a, storage);
    std::string masquerade = url ? s : R"({"type":"file","directory":)" + s + "}";
    return R"({"inbounds":[{"type":"hysteria2","tag":"h","listen":"127.0.0.1","masquerade":)" + masquerade +
           R"(},{"type":"vless","tag":"v","listen":"127.0.0.1","tls":{"enabled":true,"acme":{"domain":["x.example"],"data_directory":)" +
           a + "}}}]}";
  };
  struct Served {
    std::string served, storage;
    bool url;
    std::string key;  // refused under this name; empty: passes
  } cases[] = {
      {"../store", "../store/acme", false, "directory"},
      {"../store", "../store", false, "directory"},
      {"../store/acme/certificates", "../store/acme", false, "directory"},
      {data_ + "/store", "../store/sub/../acme", false, "directory"},
      {data_ + "/store", "../store/acme", true, "masquerade"},
      {"../www", "../store/acme", false, ""},
      {"../www", "", false, ""},  // the pinned storage, in the run directory
  };
  for (const Served& c : cases) {
    std::string got = outcome(both(c.served, c.storage, c.url));
    if (c.key.empty()) {
      EXPECT_TRUE(got.starts_with("ok: ")) << c.served << " " << c.storage << ": " << got;
      continue;
    }
    std::string shown = c.served[0] == '/' ? c.served : joinPath(run_, c.served);
    std::string storage = joinPath(run_, c.storage);
    EXPECT_EQ(got, "config: " + c.key + " " + quote(shown) + " would serve the ACME storage " + quote(storage))
        << c.served << " " << c.storage;
  }
}

// The kernel must not make what blocks write-file: an entry that is a
// data file's temporary copy, or a directory where a data file would go.
TEST_F(PathReadingTest, NothingMadeAmongTheDataFiles) {
  const std::string tmp = " names a data file's temporary copy";
  const std::string made = " would make a directory among the data files";
  for (const Option* o : kWriting) {
    expectAll({o}, {{"rulesets/geo.srs.tmp/key", tmp}, {"flip/x.TMP", tmp}, {run_ + "/rulesets/a.srs.tmp", tmp},
                    {"rulesets/new/key", made}, {"rulesets/../flip/new/x", made}});
  }
  // A directory option makes the directory it names; a file option, a file,
  // which write-file may replace.
  expectAll({&kTailscale, &kACME}, {{"flip/state", made}, {"rulesets/geo.srs", ""}});
  expectAll({&kSSMCache, &kDERP, &kMasquerade}, {{"flip/state", ""}});
  // Read, nothing is made: what the application stored, or will, passes.
  for (const Option* o : kReading) {
    expectAll({o}, {{"rulesets/geo.srs", ""}, {"rulesets/later.srs", ""}, {"flip/x.tmp", ""}});
  }
}

// Subdirectories of the run directory are the kernel's, unless their name
// is one of the helper's; names directly in it are not.
TEST_F(PathReadingTest, NewSubdirectoriesOfTheRunDirectory) {
  const Option* all[] = {&kTailscale, &kSSMCache, &kDERP, &kRuleSet, &kCertificate, &kSSHKey, &kMasquerade};
  for (const Option* o : all) {
    expectAll({o}, {
                       {"rules/geo.db", ""},
                       {"derp/keys/key.json", ""},
                       {"./state/x", ""},
                       {"state", kCreatedInRun},
                       {"rules/..", " holds the helper's run directory"},
                       {"kernel.pid/x", kHelper},
                       {"dns-backup.json/x", kHelper},
                       {"rulesets", " is in the helper's run directory; name a file in the data directory"},
                   });
  }
}

// A root-owned file every user may read, reached only through entries only
// root can change, is no secret: options that only read may name it.
TEST_F(PathReadingTest, SystemFilesForOptionsThatOnlyRead) {
  const std::string sys = t_ + "/sys";
  for (const Option* o : kReading) {
    expectAll({o}, {
                       {sys + "/ca.pem", ""},
                       {sys + "/../sys/ca.pem", ""},
                       {sys + "/key.pem", kOutside},         // root's alone
                       {sys + "/theirs.pem", kOutside},      // another user's
                       {t_ + "/closed/ca.pem", kOutside},    // in a directory others cannot enter
                       {t_ + "/pub/ca.pem", ""},             // root's file in a sticky directory
                       {sys, kOutside},                      // not a file
                       {sys + "/missing.pem", kOutside},
                   });
  }
  link(sys + "/ca.pem", t_ + "/pub/link", kUser);
  for (const Option* o : kReading) expectRefused(*o, t_ + "/pub/link", kOutside);
  // Written, served or created, the same file stays outside.
  for (const Option* o : kWriting) expectRefused(*o, sys + "/ca.pem", kOutside);
}

// What real configurations name passes as it came.
TEST_F(PathReadingTest, OrdinaryConfigurationsPassUnchanged) {
  for (const char* c : {
           R"({"route":{"rule_set":[{"type":"local","tag":"geo","format":"binary","path":"rulesets/geo.srs"},{"type":"local","tag":"cn","format":"source","path":"rules/cn.json"}]}})",
           R"({"endpoints":[{"type":"tailscale","tag":"ts","state_directory":"tailscale/state"}]})",
           R"({"services":[{"type":"derp","listen":"::","config_path":"derp/derp.key"}]})",
           R"({"inbounds":[{"type":"hysteria2","listen":"127.0.0.1","masquerade":{"type":"file","directory":"www"}}]})",
       }) {
    std::string config = c;
    auto tree = config::parseTree(config);
    ASSERT_TRUE(tree.ok()) << config;
    // "www" directly in the run directory is refused; "site/www" is not.
    if (config.find(R"("www")") != std::string::npos) {
      EXPECT_EQ(outcome(config), "config: directory " + quote(run_ + "/www") + kCreatedInRun);
      config.replace(config.find(R"("www")"), 5, R"("site/www")");
      tree = config::parseTree(config);
      ASSERT_TRUE(tree.ok());
    }
    EXPECT_EQ(outcome(config), "ok: " + config::encodeTree(tree->root)) << config;
  }
}

}  // namespace
}  // namespace ql

// Paths as the kernel reads them: both the reading that follows each link
// before the ".." after it and the one that cleans the text first, through
// entries only root can change, clear of the helper's own names. One table
// per class, each case tried with several options, beside configurations
// that must pass byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clients/core/helper/config/sanitize.h"
#include "common/fileutil.h"
#include "common/json.h"
#include "common/json_encode.h"
#include "common/json_tree.h"
#include "common/testing/temp_dir.h"
#include "common/unicode.h"
#include "common/testing/needs_root.h"

namespace ql {
namespace {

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
class PathReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QL_SKIP_UNLESS_ROOT(kVettingNeedsRoot);
    t_ = tmp_.path();
    ASSERT_FALSE(t_.empty());
    // Searchable by all, as the way to a system file is.
    ASSERT_EQ(chmod(t_.c_str(), 0755), 0);
    data_ = t_ + "/data";
    run_ = data_ + "/run";
    for (const std::string& d : {data_, run_, run_ + "/rulesets", run_ + "/flip", t_ + "/pub", data_ + "/mine",
                                 data_ + "/open", data_ + "/sticky", t_ + "/sys", t_ + "/closed"}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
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

  static void file(const std::string& path, mode_t mode) {
    ASSERT_TRUE(writeFile(path, "x", mode).ok()) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }
  // A link at `at` to `target`, owned by `owner`.
  static void link(const std::string& target, const std::string& at, uid_t owner = 0) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
  }

  std::string outcome(const std::string& config) {
    auto r = sanitizeConfig(config, {data_}, run_);
    return r.ok() ? "ok: " + *r : r.message();
  }
  static std::string with(const Option& o, const std::string& path) {
    std::string text;
    json::appendString(text, path);
    return o.before + text + o.after;
  }
  // `path` in option `o` passes, and comes out as the encoder writes it.
  void expectPasses(const Option& o, const std::string& path) {
    std::string c = with(o, path);
    auto tree = config::parseTree(c);
    ASSERT_TRUE(tree.ok()) << c;
    std::string want = "ok: " + config::encodeTree(tree->root);
    EXPECT_EQ(outcome(c), want) << o.key << " " << path;
  }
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
  static constexpr const char* kCreatedInRun =
      " would be created in the helper's run directory; name a file in the data directory";

  testing::TempDir tmp_;
  std::string t_, data_, run_;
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

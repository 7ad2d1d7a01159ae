// The vetting against the kernel's option table: one table of hostile
// configurations per way to root, each in several spellings, options and
// places, beside ordinary configurations that must pass byte for byte.
#include "clients/core/helper/config/kernel_schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "clients/core/helper/config/sanitize.h"
#include "clients/core/helper/config/testing/vetting_fixture.h"
#include "common/fileutil.h"
#include "common/testing/small_fs.h"
#include "common/json_encode.h"
#include "common/json_tree.h"
#include "common/unicode.h"

namespace ql {
namespace {

using config::schema::Place;
using config::schema::Rule;
namespace schema = config::schema;

class KernelSchemaTest : public configtest::VettingTest {
 protected:
  void layOut() override {
    dirs({run_ + "/rulesets", run_ + "/flip", t_ + "/outside"});
    // The helper's files as a running kernel leaves them.
    for (const char* f : {"config.json", "kernel.log", "kernel.pid", "dns-backup.json"}) {
      file(run_ + "/" + f, 0600, "{}");
    }
  }

  // want is the complete string that outcome() must return. Rewording a message in the sanitiser
  // therefore means changing the cases here too.
  struct Case {
    std::string config, want;
  };
  // Uses the non-fatal form so that one wrong case does not hide the rest, and prints the
  // configuration because several cases of a table share the same wanted message.
  void expectRefused(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(outcome(c.config), c.want) << c.config;
  }

  std::string own(const std::string& key, const std::string& path) {
    return "config: " + key + " " + quote(path) + " names a file of the helper";
  }
  std::string created(const std::string& key, const std::string& path) {
    return "config: " + key + " " + quote(path) +
           " would be created in the helper's run directory; name a file in the data directory";
  }
  std::string acme(const std::string& key, const std::string& path) {
    return "config: " + key + " " + quote(path) +
           " names the run directory's ACME storage, which only an ACME data_directory may name";
  }
  std::string holds(const std::string& key, const std::string& path) {
    return "config: " + key + " " + quote(path) + " holds the helper's run directory";
  }
};

// These three take the members of a single entry without its braces. inbound() given "type":"ssh"
// yields {"inbounds":[{"type":"ssh"}]}.
std::string inbound(const std::string& members) { return R"({"inbounds":[{)" + members + "}]}"; }
std::string outbound(const std::string& members) { return R"({"outbounds":[{)" + members + "}]}"; }
std::string service(const std::string& members) { return R"({"services":[{)" + members + "}]}"; }

// Covers the typed places one by one, first with types that must be refused and then with types
// that must pass. The match is exact: "Mixed" and "tor " with its trailing space are refused like
// any unknown name.
TEST_F(KernelSchemaTest, TypesTheKernelDoesNotKnowAreRefused) {
  // kind is the place as messages name it, for example "dns.servers" for a list nested in "dns".
  // An entry without a type is reported with an empty name.
  auto unsupported = [](const char* kind, const char* type) {
    return std::string("config: ") + kind + " type " + quote(type) + " is not supported";
  };
  // A type that is not a string gets a message of its own. The two credential services get the
  // same text as an unknown type although kTypes lists them, and the ocm case points at a path
  // inside the allowed directory, so it is the type that is refused and not the path.
  const Case cases[] = {
      {inbound(R"("type":"ssh")"), unsupported("inbounds", "ssh")},
      {inbound(R"("type":"Mixed","listen":"127.0.0.1")"), unsupported("inbounds", "Mixed")},
      {inbound(R"("tag":"x","listen":"127.0.0.1")"), unsupported("inbounds", "")},
      {inbound(R"("type":1)"), "config: inbounds type is not a string"},
      {outbound(R"("type":"vmess2")"), unsupported("outbounds", "vmess2")},
      {outbound(R"("type":"tor ")"), unsupported("outbounds", "tor ")},
      {R"({"endpoints":[{"type":"openvpn"}]})", unsupported("endpoints", "openvpn")},
      {R"({"dns":{"servers":[{"type":"doh","server":"1.1.1.1"}]}})", unsupported("dns.servers", "doh")},
      {service(R"("type":"api","listen":"127.0.0.1")"), unsupported("services", "api")},
      {service(R"("type":"clash")"), unsupported("services", "clash")},
      {R"({"route":{"rule_set":[{"type":"remote2","url":"https://x"}]}})", unsupported("route.rule_set", "remote2")},
      {outbound(R"("type":"vmess","transport":{"type":"h2"})"), unsupported("transport", "h2")},
      {inbound(R"("type":"hysteria2","masquerade":{"type":"redirect","url":"https://x"})"),
       unsupported("masquerade", "redirect")},
      // Services that read and serve the machine's users' credentials.
      {service(R"("type":"ccm","listen":"127.0.0.1","users":[{"name":"a","token":"t"}])"), unsupported("services", "ccm")},
      {service(R"("type":"ocm","credential_path":"rulesets/auth.json")"), unsupported("services", "ocm")},
  };
  expectRefused(cases);
  // Every version's types pass: 1.11's deprecated ones and 1.13's new ones.
  for (const char* c : {
           R"({"outbounds":[{"type":"dns","tag":"d"},{"type":"naive","tag":"n","server":"a"},{"type":"anytls","tag":"t"},{"type":"wireguard","tag":"w"}]})",
           R"({"endpoints":[{"type":"tailscale","tag":"ts"}],"services":[{"type":"oom-killer"}]})",
           R"({"dns":{"servers":[{"type":"legacy","address":"tls://1.1.1.1"},{"address":"local"},{"type":"dhcp"},{"type":"fakeip"}]}})",
           R"({"route":{"rule_set":[{"tag":"a","rules":[]},{"type":"inline","tag":"b","rules":[]},{"type":"remote","tag":"c","url":"https://x/y.srs"}]}})",
           R"({"outbounds":[{"type":"vless","transport":{"type":"httpupgrade","path":"/u"}},{"type":"trojan","transport":{"type":"quic"}}]})",
       }) {
    // One document may mix types that no single kernel version has: the "dns" outbound ends with
    // 1.12 and "naive" begins with 1.13, and both pass together. The check asks whether some
    // checked version knows the type. The server with only an address and the rule set tagged "a"
    // pass without a type, as kUntypedPlaces allows.
    expectUnchanged(c);
  }
}

// Class 1: the helper's files and run directory, by identity.
TEST_F(KernelSchemaTest, HelperFilesInAnySpelling) {
  const std::string derp = R"({"services":[{"type":"derp","listen":"::","config_path":")";
  const std::string ssm = R"({"services":[{"type":"ssm-api","listen":"127.0.0.1","servers":{},"cache_path":")";
  const std::string ts = R"({"endpoints":[{"type":"tailscale","state_directory":")";
  const Case cases[] = {
      // What a case-insensitive file system folds onto the helper's names
      // would be created directly in the run directory.
      {derp + R"(CONFIG.JSON.tmp"}]})", own("config_path", run_ + "/CONFIG.JSON.tmp")},
      {derp + R"(Config.json.TMP/derp.key"}]})", own("config_path", run_ + "/Config.json.TMP/derp.key")},
      {ssm + R"(DNS-Backup.json"}]})", own("cache_path", run_ + "/DNS-Backup.json")},
      {ssm + "dns-backup\xE2\x80\x8B.json\"}]}", own("cache_path", run_ + "/dns-backup\xE2\x80\x8B.json")},
      {ssm + R"(./kernel.pid"}]})", own("cache_path", run_ + "/kernel.pid")},
      {ssm + R"(rulesets/../kernel.log"}]})", own("cache_path", run_ + "/kernel.log")},
      {ssm + run_ + R"(/dns-tun"}]})", own("cache_path", run_ + "/dns-tun")},
      {ts + R"(ts-state"}]})", created("state_directory", run_ + "/ts-state")},
      {ts + R"(Acme/x"}]})", acme("state_directory", run_ + "/Acme/x")},
      {R"({"outbounds":[{"type":"vmess","tls":{"certificate_path":"dns-backup.json"}}]})",
       own("certificate_path", run_ + "/dns-backup.json")},
      {R"({"netns":"Kernel.pid/x"})", own("netns", run_ + "/Kernel.pid/x")},
      // The run directory itself, or a directory that holds it.
      {ssm + R"(."}]})", holds("cache_path", run_)},
      {derp + R"(.."}]})", holds("config_path", data_)},
      {ts + R"(../run/rulesets/.."}]})", holds("state_directory", run_)},
      {R"({"certificate":{"certificate_directory_path":[")" + data_ + R"("]}})",
       holds("certificate_directory_path", data_)},
  };
  expectRefused(cases);
  // What the sanitiser pins there, and the data-file directories, pass.
  expectUnchanged(R"({"services":[{"type":"derp","listen":"::","config_path":"rulesets/derp.key"}],
      "inbounds":[{"type":"vless","tls":{"acme":{"data_directory":"acme"}}}],
      "endpoints":[{"type":"tailscale","state_directory":"../tailscale"}],
      "outbounds":[{"type":"vmess","tls":{"certificate_path":"flip/ca.pem"}}]})");
}

// A hard link is the same file under another name; a bind mount the same
// directory under another path. Neither is told by its spelling. (This
// machine's kernel has no case-folding file system to mount, so these stand
// for the other spellings a case-insensitive one gives the same file.)
TEST_F(KernelSchemaTest, HelperFilesByIdentityNotSpelling) {
  ASSERT_EQ(::link((run_ + "/dns-backup.json").c_str(), (data_ + "/backup-link").c_str()), 0);
  EXPECT_EQ(outcome(R"({"outbounds":[{"type":"ssh","private_key_path":"../backup-link"}]})"),
            own("private_key_path", data_ + "/backup-link"));

  if (!testing::SmallFileSystem::supported()) GTEST_SKIP() << "no bind mount here";
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  ASSERT_EQ(mkdir((data_ + "/alias").c_str(), 0755), 0);
  testing::BindView alias(run_, data_ + "/alias");
  ASSERT_EQ(alias.error(), "");
  EXPECT_EQ(outcome(R"({"services":[{"type":"derp","listen":"::","config_path":"../alias/config.json.tmp"}]})"),
            own("config_path", data_ + "/alias/config.json.tmp"));
  EXPECT_EQ(outcome(R"({"inbounds":[{"type":"hysteria2","masquerade":"file://)" + data_ + R"(/alias"}]})"),
            holds("masquerade", data_ + "/alias"));
}

// Class 2: every element of a path list.
TEST_F(KernelSchemaTest, PathListsElementByElement) {
  // The message names only the option, since an empty or null element has no path to quote.
  auto empty = [](const char* key) { return std::string("config: ") + key + " must not hold an empty or null path"; };
  // An empty or null element is reported ahead of a path outside the allowed directories, wherever
  // it stands: ["/dev/zero",null] and [null,"/etc/master.passwd"] give the same message. With
  // ["/var/root/.ssh/id_rsa",1] the path is reported and not the number. "my_rule_files" has no
  // row in the table and is caught by the rules on names.
  const Case cases[] = {
      {R"({"dns":{"servers":[{"type":"hosts","path":["/dev/zero",null]}]}})", empty("path")},
      {R"({"dns":{"servers":[{"type":"hosts","path":[null,"/etc/master.passwd"]}]}})", empty("path")},
      {R"({"dns":{"servers":[{"type":"hosts","path":["rulesets/hosts",""]}]}})", empty("path")},
      {R"({"dns":{"servers":[{"type":"hosts","path":["/etc/hosts","/dev/random"]}]}})",
       "config: path \"/dev/random\" is outside the allowed directories"},
      {R"({"certificate":{"certificate_path":["rulesets/ca.pem",null,"/etc/ssl/private/k.pem"]}})",
       empty("certificate_path")},
      {R"({"certificate":{"certificate_directory_path":[null]}})", empty("certificate_directory_path")},
      {R"({"inbounds":[{"type":"trojan","tls":{"client_certificate_path":["/var/root/.ssh/id_rsa",1]}}]})",
       "config: client_certificate_path \"/var/root/.ssh/id_rsa\" is outside the allowed directories"},
      {R"({"my_rule_files":["",""]})", empty("my_rule_files")},
  };
  expectRefused(cases);
  // The hosts server's own default is no escape.
  expectUnchanged(R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":"/etc/hosts"},
      {"type":"hosts","tag":"h2","path":["/etc/hosts","rulesets/hosts"]},{"type":"hosts","tag":"h3","path":[]}]}})");
}

// Class 3: a served directory must not hold the run directory.
TEST_F(KernelSchemaTest, ServedDirectoriesLeaveTheRunDirectoryOut) {
  // Stops before the masquerade value, because the cases give it both as an object and as a URL
  // string.
  const std::string hy2 = R"({"inbounds":[{"type":"hysteria2","listen":"::","masquerade":)";
  // An empty or missing directory, and a bare "file:", all mean run_. "flip/../.." climbs from
  // run_/flip to run_ and then to data_. The scheme is matched in any case, and the trailing slash
  // of the URL stays in the message. A path to one of the helper's files gets the message for
  // files instead.
  const Case cases[] = {
      {hy2 + R"({"type":"file","directory":".."}}]})", holds("directory", data_)},
      {hy2 + R"({"type":"file","directory":"."}}]})", holds("directory", run_)},
      {hy2 + R"({"type":"file","directory":""}}]})", holds("directory", run_)},  // the working directory
      {hy2 + R"({"type":"file"}}]})", holds("directory", run_)},
      {hy2 + R"({"type":"file","directory":"flip/../.."}}]})", holds("directory", data_)},
      {hy2 + R"("file://)" + data_ + R"("}]})", holds("masquerade", data_)},
      {hy2 + R"("FILE://)" + run_ + R"(/"}]})", holds("masquerade", run_ + "/")},
      {hy2 + R"("file:")" + "}]}", holds("masquerade", run_)},
      {hy2 + R"({"type":"file","directory":"rulesets/../kernel.log"}}]})", own("directory", run_ + "/kernel.log")},
  };
  expectRefused(cases);
  // www lies beside run_ inside data_: it is confined and does not contain the run directory, so
  // it may be served in either form.
  ASSERT_EQ(mkdir((data_ + "/www").c_str(), 0755), 0);
  expectUnchanged(hy2 + R"({"type":"file","directory":"../www"}},{"type":"hysteria2","masquerade":"file://)" + data_ +
                  R"(/www/"}]})");
}

// Class 4: tor reads a "torrc" from its data directory, which a console
// user could fill through the data files.
TEST_F(KernelSchemaTest, TorKeepsAPrivateDataDirectory) {
  auto refused = [](const std::string& dir) {
    return "config: data_directory " + quote(dir) + " must be empty: the kernel then makes a private one";
  };
  const Case cases[] = {
      {outbound(R"("type":"tor","data_directory":"rulesets")"), refused("rulesets")},
      {outbound(R"("type":"tor","data_directory":"flip/tor")"), refused("flip/tor")},
      {outbound(R"("type":"tor","data_directory":"../tor")"), refused("../tor")},
      {outbound(R"("type":"tor","data_directory":"/tmp/tor")"), refused("/tmp/tor")},
      {outbound(R"("type":"tor","Data_Directory":"rulesets")"), refused("rulesets")},
  };
  expectRefused(cases);
  expectUnchanged(outbound(R"("type":"tor","tag":"tor")"));
  expectUnchanged(outbound(R"("type":"tor","tag":"tor","data_directory":"")"));
}

// Class 5: listeners without authentication on loopback, and relays to it.
TEST_F(KernelSchemaTest, LoopbackStaysOutOfTheNetworksReach) {
  // through names the entry by its place and tag, or by its type when it has no tag, as in the
  // shadowsocks case below.
  auto reachable = [](const std::string& listener, const std::string& through) {
    return "config: " + listener + " has no authentication and would be reachable from the network through " + through;
  };
  // The host is quoted as written, for example "LOCALHOST.", and not as the address it stands for.
  auto leads = [](const std::string& key, const std::string& host) {
    return "config: " + key + " " + quote(host) + " must not lead to this machine";
  };
  // A controller on loopback without a secret. The fragment has no outer braces, so callers put it
  // last and add the closing one.
  const std::string clash = R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}})";
  // The first five cases pair a loopback listener that lacks authentication with an entry that
  // lets the network in. An empty secret counts as none, and the wireguard and tailscale endpoints
  // count although they have no "listen". The other cases are refused even with no such listener
  // in the configuration. Their hosts are different spellings of this machine: "127.1" and
  // "0x7f000001" both mean 127.0.0.1.
  const Case cases[] = {
      {R"({"inbounds":[{"type":"mixed","tag":"lan","listen":"0.0.0.0","listen_port":7890}],)" + clash + "}",
       reachable("clash_api.external_controller", "inbounds \"lan\"")},
      {R"({"inbounds":[{"type":"shadowsocks","listen":"::","method":"none"}],"experimental":{"clash_api":{"external_controller":"[::1]:9090","secret":""}}})",
       reachable("clash_api.external_controller", "inbounds \"shadowsocks\"")},
      {R"({"inbounds":[{"type":"vmess","tag":"v","listen":"192.168.1.2"}],"experimental":{"debug":{"listen":"127.0.0.1:6060"}}})",
       reachable("debug.listen", "inbounds \"v\"")},
      {R"({"endpoints":[{"type":"wireguard","tag":"wg"}],"experimental":{"v2ray_api":{"listen":"127.0.0.1:8080"}}})",
       reachable("v2ray_api.listen", "endpoints \"wg\"")},
      {R"({"endpoints":[{"type":"tailscale","tag":"ts"}],"services":[{"type":"ssm-api","listen":"127.0.0.1","servers":{}}]})",
       reachable("services ssm-api", "endpoints \"ts\"")},
      {inbound(R"("type":"trojan","fallback":{"server":"127.0.0.1","server_port":9090})"), leads("fallback.server", "127.0.0.1")},
      {inbound(R"("type":"trojan","fallback_for_alpn":{"h2":{"server":"LOCALHOST.","server_port":9090}})"),
       leads("fallback_for_alpn.server", "LOCALHOST.")},
      {inbound(R"("type":"shadowtls","handshake":{"server":"::1","server_port":6060})"), leads("handshake.server", "::1")},
      {inbound(R"("type":"shadowtls","handshake_for_server_name":{"a.com":{"server":"0x7f000001"}})"),
       leads("handshake_for_server_name.server", "0x7f000001")},
      {inbound(R"("type":"vless","tls":{"reality":{"enabled":true,"handshake":{"server":"0.0.0.0","server_port":9090}}})"),
       leads("handshake.server", "0.0.0.0")},
      {inbound(R"("type":"direct","listen":"::","override_address":"127.1","override_port":9090)"),
       leads("override_address", "127.1")},
      {inbound(R"("type":"shadowtls","wildcard_sni":"all")"),
       R"(config: wildcard_sni "all" would relay unauthenticated clients to any host)"},
  };
  expectRefused(cases);
  // Loopback-only entries, a secret, or no listener at all: nothing to reach.
  expectUnchanged(R"({"inbounds":[{"type":"tun","tag":"tun-in"},{"type":"mixed","listen":"127.0.0.1"},{"type":"socks"}],)" +
                  clash + "}");
  // The mixed inbound is as open as the one in the first refused case. The secret on the
  // controller is what makes the difference, and the trojan fallback passes because it names a
  // remote host.
  expectUnchanged(R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0"},{"type":"trojan","listen":"::","fallback":{"server":"www.example.com","server_port":443}}],
      "experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s3cret"}}})");
  // A private address on the local network is accepted: the rule is about this machine, not about
  // private ranges.
  expectUnchanged(inbound(R"("type":"direct","listen":"::","override_address":"192.168.1.10","override_port":53)"));
}

// Class 8: ordinary texts pass: names like options in maps of free names
// (headers, hosts, a server map) are data, and so are paths in their values.
TEST_F(KernelSchemaTest, FreeMapsAndOrdinaryValuesPass) {
  expectUnchanged(R"({"outbounds":[{"type":"vmess","transport":{"type":"ws","path":"/ray","headers":{"X-Cache_Path":"/etc/passwd","Host":"a"}}},
      {"type":"http","server":"p","headers":{"Upload_File":"x","X_Path":["/","/etc"]}},
      {"type":"naive","server":"n","extra_headers":{"Data_Directory":"/"}}],
      "dns":{"servers":[{"type":"https","server":"1.1.1.1","headers":{"key_path":"/etc/k"}},
                        {"type":"hosts","predefined":{"config_path.example":["127.0.0.1"]}}]},
      "services":[{"type":"ssm-api","listen":"127.0.0.1","servers":{"/cert_path":"ss-in"}}]})");
  expectUnchanged(R"({"experimental":{"clash_api":{"external_controller":"localhost.:9090"}}})");
  // A map reached by another spelling of its name is the same map, as the
  // kernel reads it: its names stay data, its own name is respelt.
  std::string respelt = outcome(outbound(R"("type":"vmess","transport":{"type":"ws","Headers":{"X_Path":"a"}})"));
  EXPECT_NE(respelt.find("\"headers\": {\n          \"X_Path\": \"a\""), std::string::npos) << respelt;
}

// The table agrees with itself: every row names a type of its place that
// the same kernel versions know, and places are told apart.
TEST(KernelSchemaTable, RowsNameKnownTypes) {
  for (const schema::Option& o : schema::kOptions) {
    EXPECT_LT(o.versions.since, o.versions.until) << o.name;
    if (o.type.empty()) continue;
    bool found = false;
    for (const schema::Type& t : schema::kTypes) {
      if (t.place == o.place && t.name == o.type) {
        found = true;
        EXPECT_TRUE(!(o.versions.since < t.versions.since) && !(t.versions.until < o.versions.until))
            << o.type << "." << o.name << ": a version that lacks the type";
      }
    }
    EXPECT_TRUE(found) << o.type << "." << o.name;
  }
  for (const schema::Type& t : schema::kTypes) EXPECT_LT(t.versions.since, t.versions.until) << t.name;
  // Rows of one place and name are unique per type.
  for (const schema::Option& a : schema::kOptions) {
    int same = 0;
    for (const schema::Option& b : schema::kOptions) same += a.place == b.place && a.name == b.name && a.type == b.type;
    EXPECT_EQ(same, 1) << a.name;
  }
  // Every row is found where it applies: no index drops one.
  for (const schema::Option& o : schema::kOptions) {
    if (o.place == Place::Any) {
      EXPECT_EQ(schema::anywhere(o.name), &o) << o.name;
    } else {
      EXPECT_EQ(schema::Rows(o.place, o.type.empty() ? "x" : o.type).find(o.name), &o) << o.type << "." << o.name;
    }
  }
  EXPECT_EQ(schema::anywhere("headers")->rule, Rule::FreeMap);
  EXPECT_EQ(schema::anywhere("server"), nullptr);
  EXPECT_EQ(schema::Rows(Place::Outbound, "tor").find("data_directory")->rule, Rule::PrivateDir);
  EXPECT_EQ(schema::Rows(Place::Inbound, "vless").find("data_directory")->rule, Rule::WritePath);
}

// What the vetting reads from the rows instead of stating it again: which
// places are typed, which types are refused, which options run a program or
// hand it options, which services serve a management API.
TEST(KernelSchemaTable, FactsReadFromTheRows) {
  for (const schema::Type& t : schema::kTypes) {
    EXPECT_TRUE(schema::typed(t.place)) << t.name;
    EXPECT_EQ(schema::findType(t.place, t.name), &t) << t.name;
    EXPECT_EQ(schema::refusedType(t.place, t.name), t.refused) << t.name;
  }
  for (Place p : {Place::Other, Place::Root, Place::Inbounds, Place::InboundTLS, Place::FreeMap, Place::Any}) {
    EXPECT_FALSE(schema::typed(p)) << static_cast<int>(p);
  }
  EXPECT_TRUE(schema::refusedType(Place::Service, "ccm"));
  EXPECT_FALSE(schema::knownType(Place::Service, "clash"));
  EXPECT_FALSE(schema::knownType(Place::Outbound, "ccm"));
  EXPECT_TRUE(schema::programOption("executable_path"));
  EXPECT_FALSE(schema::programOption("data_directory"));
  EXPECT_TRUE(schema::childProgramOption("extra_args"));
  EXPECT_TRUE(schema::childProgramOption("torrc"));
  EXPECT_FALSE(schema::childProgramOption("executable_path"));
  EXPECT_TRUE(schema::managementService("ssm-api"));
  EXPECT_TRUE(schema::managementService("api"));
  for (const char* t : {"resolved", "derp", "ccm", "", "SSM-API"}) EXPECT_FALSE(schema::managementService(t)) << t;
  EXPECT_EQ(schema::memberPlace(Place::Root, "inbounds"), Place::Inbounds);
  EXPECT_EQ(schema::memberPlace(Place::Service, "tls"), Place::InboundTLS);
  EXPECT_EQ(schema::memberPlace(Place::Outbound, "tls"), Place::Other);
  EXPECT_EQ(schema::memberPlace(Place::Other, "masquerade"), Place::Masquerade);
  EXPECT_EQ(schema::memberPlace(Place::Other, "headers"), Place::FreeMap);
}

}  // namespace
}  // namespace ql

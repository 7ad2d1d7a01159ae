/*
 * Runs configuration texts through the vetting and compares the result as text: an accepted text
 * shows as "ok: " and its re-encoded form, a refused one as the bare message. The inputs go
 * through the fixture's outcome and sanitize helpers, and its run_, t_ and data_ paths appear in
 * the expected messages; the loopback table calls its function directly. Whole strings are mostly
 * compared, so member order, indentation and the quoting of paths are part of what is pinned down.
 * Symbolic links are made inside the test that needs them, before its first text that names them.
 */
#include "clients/core/helper/config/sanitize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include "clients/core/helper/config/testing/vetting_fixture.h"
#include "common/json_encode.h"
#include "common/json_tree.h"
#include "common/fileutil.h"
#include "common/thread.h"
#include "common/unicode.h"

namespace ql {
namespace {

// The data-file directories, which the helper makes before it vets, and
// T/outside.
class SanitizeTest : public configtest::VettingTest {
 protected:
  // The run directory lies two levels below t_, so "../../x" in a configuration leads to t_/x.
  // Nothing under t_/outside is in an allowed directory, which makes it the target for links that
  // must not be followed out.
  void layOut() override { dirs({run_ + "/rulesets", run_ + "/flip", t_ + "/outside"}); }
};

// Strings the application's JVM may hold: lone surrogates and invalid
// UTF-8. Vetting accepts them, and vetting its own output changes nothing.
TEST_F(SanitizeTest, VettingItsOwnOutputChangesNothing) {
  // Such names stand in a map of free names: elsewhere they reach no option.
  const std::string headers = R"({"outbounds":[{"type":"http","headers":)";
  const std::string configs[] = {R"({"a":"\ud800x"})", R"({"a":"\udc00","b":["\udbff\udbff\udfff"]})",
                                 "{\"a\":\"\xff\xed\xa0\x80\"}",
                                 headers + R"({"\udc00":"1.50"}}],"log":{"level":"warn"}})",
                                 headers + "{\"\xa1\x61\":\"1\",\"\\udc00\":\"2\",\"n\xe2\":\"3\"}}]}"};
  // The second output is compared with the first, not with the input: the first pass may rename,
  // edit and re-indent, and from then on the text must stay fixed byte for byte.
  for (const std::string& c : configs) {
    auto once = sanitize(c);
    ASSERT_TRUE(once.ok()) << c << ": " << once.message();
    auto twice = sanitize(*once);
    ASSERT_TRUE(twice.ok()) << c << ": " << twice.message();
    EXPECT_EQ(*twice, *once) << c;
  }
}

// The order of the checks shows in the inputs with two faults. Names are judged while the document
// is read, so the duplicate "TAG" is reported although " x" follows it; the root's kind is looked
// at last, so "[1] x" is refused for its trailing text and "[]" for being an array. Offsets count
// bytes from zero: in {"a" 1} the digit found in place of the colon is at 5.
TEST_F(SanitizeTest, Refusals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "config is empty"},
      {" \n", "config: EOF"},
      {R"({"log":{"level":"info"})", "config: EOF"},
      {R"({"a":)", "config: EOF"},
      {"]", "config: unexpected JSON delimiter"},
      {R"({"a" 1})", "config: missing a colon after a name of object member at offset 5"},
      {R"({"tag":1,"TAG":2})", R"(config: duplicate option "TAG")"},
      {R"({"log":{"Output":"x"}})", "ok: {\n  \"log\": {}\n}"},  // read as the kernel reads it
      {R"({} {})", "config: trailing JSON data"},
      {R"({} x)", "config: trailing JSON data"},
      {R"({"tag":1,"TAG":2} x)", R"(config: duplicate option "TAG")"},  // validation comes first
      {R"([1] x)", "config: trailing JSON data"},                        // and then the trailing text
      {"[]", "config: root is an array, not an object"},
      {R"("{}")", "config: root is a string, not an object"},
      {"1", "config: root is a number, not an object"},
      {"false", "config: root is a boolean, not an object"},
      {"1e999", "config: number too big to be stored in double at offset 0"},
  };
  // An accepted text gets the prefix "ok: ", so a case that should be refused but passes prints
  // the text that came out.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.in), c.want) << c.in;
  // The explicit length 3 keeps the zero byte in the view; built from the literal alone, the view
  // would end after "{}" and the text would pass. A zero byte is not JSON white space, so it
  // counts as data after the value.
  EXPECT_EQ(outcome(std::string_view("{}\0", 3)), "config: trailing JSON data");
}

// Null is the one root besides an object that vetConfig lets through. The cleaning steps find no
// members in it, and it comes out as "null" without becoming an empty object. White space on
// either side is neither trailing data nor kept.
TEST_F(SanitizeTest, NullAndEmptyObjectPass) {
  EXPECT_EQ(outcome("null"), "ok: null");
  EXPECT_EQ(outcome(" \tnull\r\n"), "ok: null");
  EXPECT_EQ(outcome("{}"), "ok: {}");
}

TEST_F(SanitizeTest, EncodingSortedIndentedEscaped) {
  EXPECT_EQ(outcome(R"({"route":{"final":"proxy","auto_detect_interface":true},"a":[1.50,1e21,"<b>&","\u2028"],"b":{}})"),
            "ok: {\n"
            "  \"a\": [\n"
            "    1.5,\n"
            "    1e+21,\n"
            "    \"\\u003cb\\u003e\\u0026\",\n"
            "    \"\\u2028\"\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"route\": {\n"
            "    \"auto_detect_interface\": true,\n"
            "    \"final\": \"proxy\"\n"
            "  }\n"
            "}");
}

// The unwanted members are erased, not emptied, and their neighbours stay: "secret" and
// "default_mode" survive beside the three "external_ui" options. The second input has "log" as a
// string and "experimental" as an array, so the path to the options breaks off at a value that is
// not an object and the same names remain.
TEST_F(SanitizeTest, RemovesLogFileAndWebInterface) {
  EXPECT_EQ(outcome(R"({"log":{"output":"box.log","timestamp":true},"experimental":{"clash_api":{
      "external_ui":"ui","external_ui_download_url":"https://x/ui.zip","external_ui_download_detour":"proxy",
      "secret":"s","default_mode":"rule","external_controller":"127.0.0.1:9090"}}})"),
            "ok: {\n"
            "  \"experimental\": {\n"
            "    \"clash_api\": {\n"
            "      \"default_mode\": \"rule\",\n"
            "      \"external_controller\": \"127.0.0.1:9090\",\n"
            "      \"secret\": \"s\"\n"
            "    }\n"
            "  },\n"
            "  \"log\": {\n"
            "    \"timestamp\": true\n"
            "  }\n"
            "}");
  // Only where every object on the way is an object.
  EXPECT_EQ(outcome(R"({"log":"output","experimental":[{"clash_api":{"external_ui":"ui"}}],"output":1})"),
            "ok: {\n  \"experimental\": [\n    {\n      \"clash_api\": {\n        \"external_ui\": \"ui\"\n"
            "      }\n    }\n  ],\n  \"log\": \"output\",\n  \"output\": 1\n}");
}

TEST_F(SanitizeTest, ExternalController) {
  // Takes the value as raw JSON text, so the caller supplies the quotation marks and can also pass
  // a number or an escape sequence.
  auto with = [&](const std::string& value) {
    return outcome(R"({"experimental":{"clash_api":{"external_controller":)" + value + "}}}");
  };
  for (const char* ok : {"127.0.0.1:9090", "127.8.9.10:1", "[::1]:9090", "localhost:9090"}) {
    EXPECT_TRUE(with(std::string("\"") + ok + "\"").starts_with("ok: ")) << ok;
  }
  for (const char* bad : {"0.0.0.0:9090", ":9090", "LOCALHOST:9090", "127.0.0.1", "192.168.1.2:9090"}) {
    EXPECT_EQ(with(std::string("\"") + bad + "\""),
              std::string("config: clash_api.external_controller \"") + bad + "\" must be a loopback address");
  }
  // The JSON escape is decoded to a real line feed before the check, and quote turns it back into
  // \n, so the message stays on one line.
  EXPECT_EQ(with(R"("\n0.0.0.0:1")"),
            R"(config: clash_api.external_controller "\n0.0.0.0:1" must be a loopback address)");
  // An empty text skips the loopback check and is kept as it is, unlike the "listen" of a
  // management service, where empty is refused.
  EXPECT_EQ(with(R"("")"), "ok: {\n  \"experimental\": {\n    \"clash_api\": {\n      \"external_controller\": \"\"\n    }\n  }\n}");
  // A value that is not a string is not judged as an address at all and goes through unchanged.
  EXPECT_EQ(with("9090"), "ok: {\n  \"experimental\": {\n    \"clash_api\": {\n      \"external_controller\": 9090\n    }\n  }\n}");
}

TEST(Loopback, Addresses) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:9090", true},  {"127.255.255.255:1", true}, {"[::1]:9090", true},
      {"localhost:9090", true},  {"127.0.0.1:", true},        {"localhost:", true},
      {"[127.0.0.1]:80", true},  {"[localhost]:80", true},    {"[::ffff:127.0.0.1]:80", true},
      {"[::ffff:7f00:1]:80", true},
      {"0.0.0.0:9090", false},   {":9090", false},            {"LOCALHOST:9090", false},
      {"127.0.0.1", false},      {"::1", false},              {"::1:9090", false},
      {"[::1]", false},          {"[::1]9090", false},        {"[::1]:90:90", false},
      {"[::1%lo0]:9090", false}, {"[::2]:1", false},          {"[::127.0.0.1]:1", false},
      {"127.1:80", false},       {"0127.0.0.1:80", false},    {"127.0.0.1 :80", false},
      {"128.0.0.1:80", false},   {"[[::1]:80", false},        {"[::1]]:80", false},
      {"localhost.:80", true},   {"", false},                 {"localhost..:80", false},
      {"LOCALHOST.:80", false},                 {"[::1]:[80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(loopback(c.address), c.loopback) << c.address;
  // The host holds a zero byte in the middle, and the length 15 carries it into the call. Code
  // that treated the host as a C string would stop at the zero and see 127.0.0.1.
  EXPECT_FALSE(loopback(std::string_view("127.0.0.1\0.5:80", 15)));
}

// The path is replaced whatever it was, and added when absent, so the three inputs with an object
// share one expected text.
TEST_F(SanitizeTest, CacheFileIsPinnedToTheRunDirectory) {
  std::string pinned = "ok: {\n  \"experimental\": {\n    \"cache_file\": {\n      \"enabled\": true,\n      \"path\": \"" +
                       run_ + "/cache.db\"\n    }\n  }\n}";
  EXPECT_EQ(outcome(R"({"experimental":{"cache_file":{"enabled":true}}})"), pinned);
  EXPECT_EQ(outcome(R"({"experimental":{"cache_file":{"enabled":true,"path":"/etc/cache.db"}}})"), pinned);
  // A link of that name pointing elsewhere does not matter.
  ASSERT_EQ(symlink((t_ + "/outside/db").c_str(), (run_ + "/cache.db").c_str()), 0);
  // With its target in place the link resolves to a file in t_/outside instead of dangling. The
  // pinned path must still come out unchanged and without a refusal.
  ASSERT_TRUE(writeFile(t_ + "/outside/db", "", 0600).ok());
  EXPECT_EQ(outcome(R"({"experimental":{"cache_file":{"enabled":true,"path":"x"}}})"), pinned);
  // Without an object there is nowhere to put a path, so the boolean is passed on and no "path"
  // appears.
  EXPECT_EQ(outcome(R"({"experimental":{"cache_file":true}})"),
            "ok: {\n  \"experimental\": {\n    \"cache_file\": true\n  }\n}");
}

// "debug" and "trace" stay because they print more than info and so still include the start line.
// The level is compared with its case, which leaves "WARN" alone, although the names of options
// are matched without regard to case. A level or "disabled" of another JSON type is not touched.
TEST_F(SanitizeTest, LogLevelKeepsTheStartLine) {
  struct Case {
    const char* log;
    const char* want;
  } cases[] = {
      {R"({"level":"warn"})", R"({"level":"info"})"},
      {R"({"level":"error"})", R"({"level":"info"})"},
      {R"({"level":"fatal"})", R"({"level":"info"})"},
      {R"({"level":"panic"})", R"({"level":"info"})"},
      {R"({"level":"info"})", R"({"level":"info"})"},
      {R"({"level":"debug"})", R"({"level":"debug"})"},
      {R"({"level":"trace"})", R"({"level":"trace"})"},
      {R"({"level":"WARN"})", R"({"level":"WARN"})"},
      {R"({"level":3})", R"({"level":3})"},
      {R"({"disabled":true,"timestamp":true})", R"({"disabled":false,"timestamp":true})"},
      {R"({"disabled":false})", R"({"disabled":false})"},
      {R"({"disabled":"true"})", R"({"disabled":"true"})"},
      {R"({"disabled":true,"level":"panic","output":"x"})", R"({"disabled":false,"level":"info"})"},
  };
  for (const Case& c : cases) {
    auto got = sanitize(std::string(R"({"log":)") + c.log + "}");
    ASSERT_TRUE(got.ok()) << c.log << ": " << got.message();
    std::string flat;
    // Dropping blanks and line feeds undoes the indentation so that the expected text fits on one
    // line. This works because no expected value in the table contains a blank.
    for (char ch : *got) {
      if (ch != '\n' && ch != ' ') flat.push_back(ch);
    }
    EXPECT_EQ(flat, std::string(R"({"log":)") + c.want + "}") << c.log;
  }
  // Elsewhere these names are left alone, and variant spellings are read
  // as the kernel reads them rather than slipping past.
  EXPECT_TRUE(outcome(R"({"dns":{"level":"warn","disabled":true}})").find("\"warn\"") != std::string::npos);
  // The names are put into their canonical spelling before cleanLog looks for "log" and "level";
  // in the reverse order it would find neither and "warn" would remain.
  EXPECT_EQ(outcome(R"({"LOG":{"Level":"warn"}})"), "ok: {\n  \"log\": {\n    \"level\": \"info\"\n  }\n}");
  // Two spellings of one option in the same object are refused, not merged, and the message quotes
  // the second as it was written.
  EXPECT_EQ(outcome(R"({"log":{"disabled":true,"Disabled":true}})"), R"(config: duplicate option "Disabled")");
}

// A relative path is resolved from the run directory for the judgement and the message, so
// "../../x.srs" is reported as t_/x.srs. The accepted text keeps the path as it was given.
TEST_F(SanitizeTest, PathsAreConfined) {
  EXPECT_TRUE(outcome(R"({"route":{"rule_set":[{"type":"local","path":"rulesets/geoip-cn.srs"}]}})").starts_with("ok: "));
  EXPECT_EQ(outcome(R"({"outbounds":[{"type":"direct","executable_path":"/usr/bin/nc"}]})"),
            R"(config: executable_path "/usr/bin/nc" is outside the allowed directories)");
  EXPECT_EQ(outcome(R"({"route":{"rule_set":[{"type":"local","path":"../../x.srs"}]}})"),
            "config: path \"" + t_ + "/x.srs\" is outside the allowed directories");
  // Per-application routing names programs anywhere.
  std::string app = R"({"route":{"rules":[{"process_path":["/Applications/Telegram.app/Contents/MacOS/Telegram"],"outbound":"proxy"}]}})";
  // "process_path" is matched against running programs, not opened as a file, so a path outside
  // the allowed directories must survive here.
  auto r = sanitize(app);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_NE(r->find("/Applications/Telegram.app/Contents/MacOS/Telegram"), std::string::npos);
  // The relative path reaches the kernel as written.
  EXPECT_NE(outcome(R"({"certificate_path":"./rulesets/../rulesets/a.pem"})").find("\"./rulesets/../rulesets/a.pem\""), std::string::npos);
}

// Combines the edits in one document to show that they do not disturb each other or the members
// around them.
TEST_F(SanitizeTest, RealisticConfiguration) {
  auto r = sanitize(R"({
    "log": {"level": "warn", "output": "/var/log/box.log", "timestamp": true},
    "dns": {"servers": [{"tag": "local", "address": "local"}], "final": "local"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "inet4_address": "172.19.0.1/30", "auto_route": true}],
    "outbounds": [
      {"type": "vmess", "tag": "hk", "server": "hk.example.net", "server_port": 443,
       "transport": {"type": "ws", "path": "/ray?ed=2048"}, "tls": {"enabled": true, "server_name": "hk.example.net"}},
      {"type": "direct", "tag": "direct"}],
    "route": {"rule_set": [{"type": "local", "tag": "geoip-cn", "format": "binary", "path": "rulesets/geoip-cn.srs"}],
              "rules": [{"rule_set": "geoip-cn", "outbound": "direct"}], "final": "hk"},
    "experimental": {"cache_file": {"enabled": true},
                     "clash_api": {"external_controller": "127.0.0.1:9090", "external_ui": "ui"}}
  })");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->find("box.log"), std::string::npos);
  // The search also covers the two longer names, which begin with the same letters, and does not
  // hit "external_controller".
  EXPECT_EQ(r->find("external_ui"), std::string::npos);
  EXPECT_NE(r->find("\"level\": \"info\""), std::string::npos);
  EXPECT_NE(r->find("\"path\": \"" + run_ + "/cache.db\""), std::string::npos);
  // This "path" belongs to the WebSocket transport and is part of a URL. It shares its name with
  // the file option of a rule set, so confining it by name alone would refuse an ordinary
  // configuration.
  EXPECT_NE(r->find("\"path\": \"/ray?ed=2048\""), std::string::npos);
  // The encoded text ends with the closing brace, with no line feed after it.
  EXPECT_EQ(r->back(), '}');
  // Vetting its own output changes nothing more.
  auto again = sanitize(*r);
  ASSERT_TRUE(again.ok()) << again.message();
  // The first output already holds the absolute cache path, so the second pass also shows that the
  // pinned value passes the path check itself.
  EXPECT_EQ(*again, *r);
}

// Configurations that a console user could send to reach root through the
// kernel, one group per way in, each in several spellings.
TEST_F(SanitizeTest, HostileConfigurationsAreRefused) {
  // Neither link's target exists, so the check has to follow a link that leads nowhere yet: a file
  // created through it would appear in t_/outside. The second target is relative and is taken from
  // the link's own directory.
  ASSERT_EQ(symlink((t_ + "/outside/new").c_str(), (run_ + "/to-new").c_str()), 0);
  ASSERT_EQ(symlink("../../outside/made-by-kernel", (run_ + "/rel-new").c_str()), 0);
  // The path argument is the resolved one that the message shows, not the text in the
  // configuration. For a link it is the link's own path, not its target.
  auto outside = [](const std::string& key, const std::string& path) {
    return "config: " + key + " " + quote(path) + " is outside the allowed directories";
  };
  // Expects the name beneath run_ in the spelling that was sent: "Config.JSON" is recognised as
  // the helper's file regardless of case but quoted unchanged.
  auto own = [&](const std::string& key, const std::string& name) {
    return "config: " + key + " " + quote(run_ + "/" + name) + " names a file of the helper";
  };
  // This prefix and the ones below leave their objects open, so a case adds its own members and
  // must close whatever the prefix opened.
  const std::string tor = R"({"outbounds":[{"type":"tor","tag":"t",)";
  const std::string hy2 = R"({"inbounds":[{"type":"hysteria2","listen":"::","listen_port":443,)";
  const std::string ss = R"({"outbounds":[{"type":"shadowsocks","server":"s","server_port":1,"plugin":"v2ray-plugin",)";
  const std::string exp = R"({"experimental":{)";
  // Names no "listen", so the case that adds just a port exercises the absent address, which is
  // reported as "".
  const std::string svc = R"({"services":[{"type":"ssm-api","servers":{"/":"ss-in"},)";
  struct Case {
    // Labels the group of a case and is printed just when the comparison fails.
    const char* way;
    std::string config, want;
  } cases[] = {
      {"program by PATH", tor + R"("executable_path":"awk"}]})",
       R"(config: executable_path "awk" must be an absolute path)"},
      {"program by PATH", tor + R"("executable_path":"./awk"}]})", R"(config: executable_path "./awk" must be an absolute path)"},
      {"program by PATH", tor + R"("executable_path":"/usr/bin/awk"}]})", outside("executable_path", "/usr/bin/awk")},
      {"program by PATH", tor + R"("torrc":{"ControlPort":"0.0.0.0:9051"}}]})",
       R"(config: option "torrc" would pass options to a child program)"},
      {"program by PATH", tor + R"("extra_args":["--ClientTransportPlugin","x exec /bin/sh -c id"]}]})",
       R"(config: option "extra_args" would pass options to a child program)"},
      {"program by PATH", tor + R"("extra_args":"--PidFile /etc/x"}]})",
       R"(config: option "extra_args" would pass options to a child program)"},
      {"program by PATH", tor + R"("TorRC":{"Log":"notice file /etc/x"}}]})",
       R"(config: option "torrc" would pass options to a child program)"},
      {"environment", R"({"outbounds":[{"type":"ssh","private_key_path":"${X}/Users/admin/.ssh/id_ed25519"}]})",
       R"(config: private_key_path "${X}/Users/admin/.ssh/id_ed25519" must not refer to an environment variable)"},
      {"environment", R"({"endpoints":[{"type":"tailscale","state_directory":"$HOME/.ts"}]})",
       R"(config: state_directory "$HOME/.ts" must not refer to an environment variable)"},
      {"environment", R"({"route":{"rule_set":[{"type":"local","path":["rulesets/a","rulesets/$X"]}]}})",
       R"(config: path "rulesets/$X" must not refer to an environment variable)"},
      {"environment", ss + R"("plugin_opts":"tls;cert=$HOME/k.pem"}]})",
       R"(config: plugin_opts "$HOME/k.pem" must not refer to an environment variable)"},
      {"URL text", hy2 + R"("masquerade":"file:///"}]})", outside("masquerade", "/")},
      {"URL text", hy2 + R"("masquerade":"FILE:///%65tc"}]})", outside("masquerade", "/etc")},
      {"URL text", hy2 + R"("masquerade":"file://localhost/etc/passwd#x"}]})", outside("masquerade", "/etc/passwd")},
      {"URL text", hy2 + R"("masquerade":"ftp://files.example.com/"}]})",
       R"(config: masquerade "ftp://files.example.com/" must be an http or https URL)"},
      {"URL text", hy2 + R"("masquerade":"/var/www"}]})", R"(config: masquerade "/var/www" has no scheme)"},
      {"URL text", hy2 + R"("masquerade":"http://127.0.0.1:9090"}]})",
       R"(config: masquerade "http://127.0.0.1:9090" must not proxy to this machine)"},
      {"URL text", hy2 + R"("masquerade":"HTTPS://LocalHost.:9090/ui"}]})",
       R"(config: masquerade "HTTPS://LocalHost.:9090/ui" must not proxy to this machine)"},
      {"URL text", hy2 + R"("masquerade":"http://u@[::1]:9090"}]})",
       R"(config: masquerade "http://u@[::1]:9090" must not proxy to this machine)"},
      {"URL text", hy2 + R"("masquerade":"http://%31%32%37.1:9090"}]})",
       R"(config: masquerade "http://%31%32%37.1:9090" must not proxy to this machine)"},
      {"URL text", hy2 + R"("masquerade":"http://0.0.0.0:53"}]})",
       R"(config: masquerade "http://0.0.0.0:53" must not proxy to this machine)"},
      {"URL text", hy2 + R"("masquerade":{"type":"proxy","url":"http://2130706433:9090"}}]})",
       R"(config: masquerade.url "http://2130706433:9090" must not proxy to this machine)"},
      {"URL text", hy2 + R"("masquerade":{"type":"file","directory":"/"}}]})", outside("directory", "/")},
      {"listener", exp + R"("debug":{"listen":"0.0.0.0:6060"}}})",
       R"(config: debug.listen "0.0.0.0:6060" must be a loopback address)"},
      {"listener", exp + R"("v2ray_api":{"listen":":8080","stats":{"enabled":true}}}})",
       R"(config: v2ray_api.listen ":8080" must be a loopback address)"},
      {"listener", svc + R"("listen":"0.0.0.0","listen_port":8080}]})",
       R"(config: services.listen "0.0.0.0" must be a loopback address)"},
      {"listener", svc + R"("listen":"::","listen_port":8080}]})", R"(config: services.listen "::" must be a loopback address)"},
      {"listener", svc + R"("listen_port":8080}]})", R"(config: services.listen "" must be a loopback address)"},
      {"listener", R"({"services":[{"type":"api","listen":"192.168.1.2","listen_port":1}]})",
       R"(config: services.listen "192.168.1.2" must be a loopback address)"},
      {"system change", R"({"ntp":{"enabled":true,"Write_To_System":true}})",
       "ok: {\n  \"ntp\": {\n    \"enabled\": true,\n    \"write_to_system\": false\n  }\n}"},
      {"helper's files", R"({"route":{"rule_set":[{"type":"local","path":"config.json"}]}})", own("path", "config.json")},
      {"helper's files", svc + R"("listen":"127.0.0.1","cache_path":"dns-backup.json"}]})", own("cache_path", "dns-backup.json")},
      {"helper's files", R"({"cache_path":")" + run_ + R"(/kernel.pid.tmp"})", own("cache_path", "kernel.pid.tmp")},
      {"helper's files", R"({"cache_path":"../run/kernel.log"})", own("cache_path", "kernel.log")},
      {"helper's files", R"({"cache_path":"Config.JSON"})", own("cache_path", "Config.JSON")},
      {"helper's files", R"({"data_directory":"dns-backup.json/acme"})", own("data_directory", "dns-backup.json/acme")},
      {"helper's files", R"({"cache_path":"dns-tun"})", own("cache_path", "dns-tun")},
      {"helper's files", R"({"cache_path":"dns-tun/x"})", own("cache_path", "dns-tun/x")},
      {"helper's files", R"({"cache_path":"kernel.launch.tmp"})", own("cache_path", "kernel.launch.tmp")},
      {"spelling", hy2 + "\"ma\u017Fquerade\":\"file:///\"}]}", outside("masquerade", "/")},
      {"spelling", hy2 + R"("Masquerade":"http://127.0.0.1:9090"}]})",
       R"(config: masquerade "http://127.0.0.1:9090" must not proxy to this machine)"},
      {"spelling", exp + "\"debug\":{\"li\u017Ften\":\"0.0.0.0:1\"}}}",
       R"(config: debug.listen "0.0.0.0:1" must be a loopback address)"},
      {"spelling", "{\"\u0130nbounds\":[]}", "config: unknown option \"\u0130nbounds\""},
      {"spelling", R"({"NTP":{"write_to_system":true}})", "ok: {\n  \"ntp\": {\n    \"write_to_system\": false\n  }\n}"},
      {"spelling", ss + R"("Plugin_Opts":"cert=/etc/x"}]})", outside("plugin_opts", "/etc/x")},
      {"dangling link", R"({"cache_path":"to-new"})", outside("cache_path", run_ + "/to-new")},
      {"dangling link", R"({"cache_path":"rel-new/x.json"})", outside("cache_path", run_ + "/rel-new/x.json")},
      {"plugin file", ss + R"("plugin_opts":"mode=websocket;tls;cert=/etc/ssl/private/key.pem"}]})",
       outside("plugin_opts", "/etc/ssl/private/key.pem")},
      {"plugin file", ss + R"("plugin_opts":"tls;cert=../../x\\;y"}]})", outside("plugin_opts", t_ + "/x;y")},
      {"plugin file", ss + R"("plugin_opts":"cert=rulesets/ca.pem;cert=/etc/x"}]})", outside("plugin_opts", "/etc/x")},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.config), c.want) << c.way << ": " << c.config;
}

// What a proxy client sends in the same places passes untouched.
TEST_F(SanitizeTest, OrdinaryProxyConfigurationsPassUnchanged) {
  // The inputs avoid what the vetting would rewrite: there is no "log" or "cache_file",
  // "write_to_system" is already false, and the ACME block names its directory. They sit close to
  // refused cases on purpose: the "derp" service may listen on "::" because it is not a management
  // type, and the empty "torrc", "extra_args" and "executable_path" pass where filled ones do not.
  const std::string configs[] = {
      R"({"inbounds":[{"type":"hysteria2","listen":"::","listen_port":443,"masquerade":"https://www.example.com/"},
                      {"type":"hysteria2","listen":"::","listen_port":444,"masquerade":{"type":"proxy","url":"https://news.example.com","rewrite_host":true}},
                      {"type":"hysteria2","listen":"::","listen_port":445,"masquerade":{"type":"file","directory":"../www"}},
                      {"type":"hysteria2","listen":"::","listen_port":446,"masquerade":"file://)" + data_ + R"(/www"},
                      {"type":"hysteria2","listen":"::","listen_port":447,"masquerade":{"type":"string","status_code":404,"content":"x"}},
                      {"type":"hysteria2","listen":"::","listen_port":448,"masquerade":""}]})",
      R"({"outbounds":[{"type":"shadowsocks","server":"a","server_port":1,"plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=www.bing.com"},
                       {"type":"shadowsocks","server":"b","server_port":1,"plugin":"v2ray-plugin","plugin_opts":"mode=websocket;tls;host=cdn.example.com;cert=rulesets/ca.pem"},
                       {"type":"tor","tag":"tor","executable_path":"","data_directory":"","extra_args":[],"torrc":{}},
                       {"type":"ssh","server":"h","private_key_path":"rulesets/id_ed25519"}]})",
      R"({"experimental":{"debug":{"listen":"127.0.0.1:6060"},"v2ray_api":{"listen":"127.0.0.1:8080"},
                          "clash_api":{"external_controller":"[::1]:9090"}},
          "services":[{"type":"ssm-api","listen":"127.0.0.1","listen_port":6001,"servers":{"/":"ss-in"},"cache_path":"../ssm.json"},
                      {"type":"ssm-api","listen":"::1","listen_port":6002,"servers":{"/":"ss-in"}},
                      {"type":"derp","listen":"::","listen_port":443}],
          "ntp":{"enabled":true,"server":"time.apple.com","write_to_system":false},
          "inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":7890}]})",
      R"({"experimental":{"clash_api":{"external_controller":"[::1]:9090","secret":"s"}},
          "inbounds":[{"type":"trojan","listen":"::","listen_port":443,"tls":{"enabled":true,"acme":{"domain":["a.example.com"],"data_directory":"acme"}}},
                      {"type":"mixed","listen":"0.0.0.0","listen_port":7890,"users":[{"username":"u","password":"p"}]}]})",
  };
  for (const std::string& c : configs) {
    // Parsing and encoding without the vetting gives the expected text, so layout and member order
    // cancel out and any edit by the vetting shows as a difference.
    auto tree = config::parseTree(c);
    ASSERT_TRUE(tree.ok()) << c;
    EXPECT_EQ(outcome(c), "ok: " + config::encodeTree(tree->root)) << c;
  }
}

// The directory is filled in when absent, as in the "trojan" entry, or empty, as in the "derp"
// one, while "../certs" is kept. The last input mixes in a bare 1 and a "tls" that is true: both
// are passed over without ending the walk through the array.
TEST_F(SanitizeTest, ClockAndACMEDataArePinned) {
  struct Case {
    const char* in;
    std::string want;  // the output without blanks and line feeds
  } cases[] = {
      {R"({"ntp":{"enabled":true,"write_to_system":true}})", R"({"ntp":{"enabled":true,"write_to_system":false}})"},
      {R"({"ntp":{"write_to_system":"yes"}})", R"({"ntp":{"write_to_system":"yes"}})"},
      {R"({"inbounds":[{"type":"trojan","tls":{"acme":{"domain":["a"]}}}]})",
       R"({"inbounds":[{"tls":{"acme":{"data_directory":")" + run_ + R"(/acme","domain":["a"]}},"type":"trojan"}]})"},
      {R"({"services":[{"type":"derp","tls":{"acme":{"data_directory":""}}}]})",
       R"({"services":[{"tls":{"acme":{"data_directory":")" + run_ + R"(/acme"}},"type":"derp"}]})"},
      {R"({"inbounds":[1,{"type":"vless","tls":{"acme":{"data_directory":"../certs"}}},{"type":"naive","tls":true}]})",
       R"({"inbounds":[1,{"tls":{"acme":{"data_directory":"../certs"}},"type":"vless"},{"tls":true,"type":"naive"}]})"},
  };
  for (const Case& c : cases) {
    auto got = sanitize(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.message();
    std::string flat;
    // The expected text contains run_ as it stands while blanks are stripped from the output, so
    // the comparison relies on a run directory whose path has none.
    for (char ch : *got) {
      if (ch != '\n' && ch != ' ') flat.push_back(ch);
    }
    EXPECT_EQ(flat, c.want) << c.in;
  }
}

// The deepest document the reader admits, vetted on a thread with the
// 512 KiB stack that macOS gives secondary threads by default, and one
// level more.
TEST_F(SanitizeTest, DeepestDocumentOnASmallStack) {
  // One level is left for the innermost object, so the wrapped text reaches config::kMaxNesting
  // exactly, and kDepth + 1 exceeds it by one.
  constexpr size_t kDepth = config::kMaxNesting - 1;  // and the object inside
  using configtest::nested;
  // Carries the results back to the test's thread, where the expectations run. A fineSize of 0
  // stands for a refusal and fails the last comparison.
  struct Outcome {
    std::string deepPath, deepDuplicate, deeper;
    size_t fineSize = 0;
  };
  std::promise<Outcome> done;
  std::string fine = nested(R"({"path":"rulesets/x","n":1.0})", kDepth);
  std::string badPath = nested(R"({"path":"/etc/x"})", kDepth);
  std::string dup = nested(R"({"tag":1,"TAG":2})", kDepth);
  std::string deeper = nested(R"({"path":"rulesets/x"})", kDepth + 1);
  Status started = startThread(
      [&] {
        Outcome o;
        o.deepPath = outcome(badPath);
        // The duplicate is met at the deepest level and makes vetConfig read the text a second
        // time to word the refusal, so that walk has to fit on the small stack too.
        o.deepDuplicate = outcome(dup);
        o.deeper = outcome(deeper);
        auto r = sanitize(fine);
        o.fineSize = r.ok() ? r->size() : 0;
        done.set_value(o);
      },
      512u << 10);
  // Has to come before the wait below: if the thread did not start, nothing would fulfil the
  // promise and get would block for good.
  ASSERT_TRUE(started.ok()) << started.message();
  Outcome o = done.get_future().get();
  // To give this message, the canonical form and the path check must both have gone down to the
  // innermost object.
  EXPECT_EQ(o.deepPath, R"(config: path "/etc/x" is outside the allowed directories)");
  EXPECT_EQ(o.deepDuplicate, R"(config: duplicate option "TAG")");
  EXPECT_EQ(o.deeper, "config: exceeded max depth");
  // Indentation grows with the depth, so the accepted text comes out longer than it went in, even
  // though 1.0 is written more briefly.
  EXPECT_GT(o.fineSize, fine.size());
}

}  // namespace
}  // namespace ql

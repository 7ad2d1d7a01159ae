// vet_cases: the texts the vetting writes, with the options it judged in
// each, for the model of the kernel's reader (kernelmodel/) to read again.
//
//   vet_cases OUT DATA [CORPUS_DIR...]
//
// DATA is a data directory with run/ and run/rulesets/ in it. Writes, for
// a configuration generated for every type and every option of the option
// table (each option also in another spelling), and for each file of the
// corpus folders the vetting accepts, NAME.json (the text written) and
// NAME.judged (judgedOptions, "pointer<TAB>rule" a line). Generated
// configurations are named "gen-..." and must all pass the vetting: one
// that does not is reported and fails the run.
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "clients/core/helper/config/canonical.h"
#include "clients/core/helper/config/kernel_schema.h"
#include "clients/core/helper/config/sanitize.h"
#include "common/json_tree.h"

namespace {

using ql::config::schema::Option;
using ql::config::schema::Place;
using ql::config::schema::Rule;
namespace schema = ql::config::schema;

// Two halves of a JSON text with a gap where one object's members go. hostOf(Place::Outbound,
// "direct") gives a `before` of {"outbounds":[{"type":"direct" and an `after` of }]}, so
// with("tag":"t") yields {"outbounds":[{"type":"direct","tag":"t"}]}.
struct Host {
  std::string before, after;  // the document around the object's members
  // The document with `members` in the object.
  std::string with(const std::string& members) const {
    // A `before` that ends in an opening brace has no member yet, so a comma there would break the
    // JSON; with no members to add, a comma would be left dangling. `before` must not be empty,
    // because back() on an empty string is undefined.
    bool first = before.back() == '{';
    return before + (first || members.empty() ? "" : ",") + members + after;
  }
};

// Adds the quotes and escapes nothing, so callers must pass text free of quotes, backslashes and
// control characters.
std::string str(const std::string& s) { return "\"" + s + "\""; }

// The document that holds an object at `place` of type `type`, with the
// members an entry of that type needs to pass the vetting.
Host hostOf(Place place, const std::string& type) {
  // Built for every place but used only where the object itself carries a type; the untyped
  // places, such as Root or InboundTLS, ignore the argument.
  std::string t = "\"type\":" + str(type);
  switch (place) {
    case Place::Root: return {"{", "}"};
    case Place::DNS: return {R"({"dns":{)", "}}"};
    case Place::Route: return {R"({"route":{)", "}}"};
    case Place::Experimental: return {R"({"experimental":{)", "}}"};
    case Place::ClashAPI: return {R"({"experimental":{"clash_api":{)", "}}}"};
    case Place::Debug: return {R"({"experimental":{"debug":{)", "}}}"};
    case Place::V2RayAPI: return {R"({"experimental":{"v2ray_api":{)", "}}}"};
    case Place::CacheFile: return {R"({"experimental":{"cache_file":{)", "}}}"};
    case Place::Inbound: return {R"({"inbounds":[{)" + t, "}]}"};
    case Place::Outbound: return {R"({"outbounds":[{)" + t, "}]}"};
    case Place::Endpoint: return {R"({"endpoints":[{)" + t, "}]}"};
    case Place::Service:
      // The listen member must keep this exact text, leading comma and no spaces, because generate
      // searches for it when the option under test is itself "listen".
      return {R"({"services":[{)" + t + (type == "ssm-api" ? R"(,"listen":"127.0.0.1")" : ""), "}]}"};
    case Place::DNSServer:
      // An empty type leaves the type member out altogether instead of writing an empty one. The
      // tag comes first, so `before` never ends in a brace here.
      return {R"({"dns":{"servers":[{"tag":"d")" + (type.empty() ? std::string() : "," + t), "}]}}"};
    case Place::RuleSet:
      return {R"({"route":{"rule_set":[{"tag":"r")" + (type.empty() ? std::string() : "," + t), "}]}}"};
    case Place::Transport:
      // The inner object is the gap, so the enclosing vmess outbound has to be complete already
      // with its server, port and uuid.
      return {R"({"outbounds":[{"type":"vmess","server":"s","server_port":1,"uuid":"u","transport":{)" + t, "}}]}"};
    case Place::Masquerade:
      return {R"({"inbounds":[{"type":"hysteria2","masquerade":{)" + t, "}}]}"};
    case Place::InboundTLS: return {R"({"inbounds":[{"type":"trojan","tls":{)", "}}]}"};
    case Place::ACME: return {R"({"inbounds":[{"type":"trojan","tls":{"acme":{)", "}}}]}"};
    case Place::Reality: return {R"({"inbounds":[{"type":"vless","tls":{"reality":{)", "}}}]}"};
    default: return {"{", "}"};
  }
}

// Where the shared field groups' options stand in a real configuration.
Host anyHost(const std::string& name) {
  // Shared by the four matching names further down. The rule already has an outbound, so the
  // option under test is added as one more member of that rule.
  auto route = Host{R"({"route":{"rules":[{"outbound":"direct")", "}]}}"};
  // An option of Place::Any names no object of its own, so the host is picked by name alone. The
  // tests run in order and the first match wins.
  if (name == "listen" || name == "listen_port" || name == "reuse_addr") return hostOf(Place::Inbound, "mixed");
  if (name == "certificate_path" || name == "key_path" || name == "kernel_tx" || name == "kernel_rx" ||
      name == "client_certificate_path") {
    return hostOf(Place::InboundTLS, "");
  }
  if (name == "client_key_path") return {R"({"outbounds":[{"type":"trojan","server":"s","server_port":1,"tls":{)", "}}]}"};
  if (name == "config_path") {
    return {R"({"outbounds":[{"type":"trojan","server":"s","server_port":1,"tls":{"ech":{)", "}}}]}"};
  }
  // The prefix test covers the whole alternative_ family, such as alternative_http_port and
  // alternative_tls_port in the table of valueOf.
  if (name == "data_directory" || name == "provider" || name.starts_with("alternative_")) return hostOf(Place::ACME, "");
  if (name == "server_url") {
    return {R"({"inbounds":[{"type":"trojan","tls":{"acme":{"dns01_challenge":{"provider":"acmedns")", "}}}}]}"};
  }
  if (name == "headers") return hostOf(Place::Transport, "ws");
  if (name == "extra_headers") return hostOf(Place::Outbound, "naive");
  if (name == "predefined") return hostOf(Place::DNSServer, "hosts");
  if (name == "servers") return hostOf(Place::Service, "ssm-api");
  if (name == "interface_address" || name == "network_interface_address" || name == "process_path" ||
      name == "override_address") {
    return route;
  }
  if (name == "fallback_for_alpn") return hostOf(Place::Inbound, "trojan");
  if (name == "handshake_for_server_name") return hostOf(Place::Inbound, "shadowtls");
  if (name == "masquerade") return hostOf(Place::Inbound, "hysteria2");
  if (name == "plugin_opts") return hostOf(Place::Outbound, "shadowsocks");
  if (name == "extra_args" || name == "torrc") return hostOf(Place::Outbound, "tor");
  if (name == "certificate_directory_path") return {R"({"certificate":{)", "}}"};
  if (name == "download_url") return {R"({"route":{"geoip":{)", "}}}"};
  // A shared option with no test above also lands here, so a new one that a direct outbound cannot
  // hold needs its own line.
  return hostOf(Place::Outbound, "direct");  // dial fields
}

// A value the kernel takes for the option and the vetting passes.
std::string valueOf(const Option& o, const std::string& data) {
  // The rule decides first, and only rules without a case fall through to the lookups by name
  // below. The result is raw JSON text, ready to stand after the colon.
  std::string n(o.name);
  switch (o.rule) {
    case Rule::Path: return str("rulesets/file");
    // Directories the kernel makes stay out of the data files' folders.
    case Rule::WritePath: return str("../state/written");
    case Rule::ServedDir: return str("rulesets/www");
    // Covers both shapes of a path list: an array for the certificate directories, a single text
    // for the other names.
    case Rule::PathList: return n == "certificate_directory_path" ? R"(["rulesets/certs"])" : str("rulesets/a.pem");
    case Rule::HostsList: return R"(["rulesets/hosts","/etc/hosts"])";
    // The one path here given in full, under DATA; the other file rules use relative paths.
    case Rule::Program: return str(data + "/rulesets/tor");
    case Rule::ChildOptions: return n == "torrc" ? "{}" : "[]";
    case Rule::PrivateDir: return str("");
    case Rule::Netns: return str("ns1");
    case Rule::Relay: return R"({"server":"example.com","server_port":80})";
    case Rule::RelayMap: return R"({"h2":{"server":"example.com","server_port":80,"netns":"ns2"}})";
    case Rule::RelayAddress: return str("example.com");
    case Rule::WildcardSNI: return str("authed");
    case Rule::Masquerade: return str("https://example.com/");
    case Rule::PluginOpts: return str("obfs=http;obfs-host=example.com");
    case Rule::FreeMap:
      // The keys of these maps are free names, not options, and their shape depends on the option.
      // The suffix test further down catches both interface_address and network_interface_address;
      // names left over get a header map, with one text value and one list.
      if (n == "predefined") return R"({"A.Example":["10.0.0.1"]})";
      if (n == "servers") return R"({"/":"ss-in"})";
      if (n.ends_with("interface_address")) return R"({"en0":["10.0.0.0/8"]})";
      return R"({"X-Cache_Path":"/etc/x","Host":["a"]})";
    default: break;
  }
  struct Named {
    std::string_view name, value;
  };
  // Values are JSON source, so a text carries its own quotes: "1" is the number 1, while "\"tcp\""
  // is a string. A row is found by exact name, whatever the place or type.
  static constexpr Named kValues[] = {
      {"routing_mark", "1"}, {"listen_port", "1080"}, {"kernel_tx", "false"}, {"kernel_rx", "false"},
      {"provider", "\"letsencrypt\""}, {"alternative_http_port", "8080"}, {"alternative_tls_port", "8443"},
      {"server_url", "\"https://acme.example.com\""}, {"log", "{}"}, {"ntp", "{}"}, {"cache_file", "{}"},
      {"external_controller", "\"127.0.0.1:9090\""}, {"access_control_allow_origin", "[\"*\"]"},
      {"access_control_allow_private_network", "true"}, {"servers", "[]"}, {"address", "\"1.1.1.1\""},
      {"path", "\"/dns-query\""}, {"prefer_go", "true"}, {"interface", "\"en0\""}, {"system", "false"},
      {"name", "\"wg0\""}, {"peers", "[]"}, {"control_url", "\"https://control.example.com\""},
      {"advertise_routes", "[\"10.0.0.0/8\"]"}, {"advertise_exit_node", "false"}, {"advertise_tags", "[\"tag:x\"]"},
      {"relay_server_port", "3478"}, {"relay_server_static_endpoints", "[\"192.0.2.1:3478\"]"},
      {"system_interface", "false"}, {"system_interface_name", "\"ts0\""}, {"system_interface_mtu", "1280"},
      {"interface_name", "\"utun9\""}, {"inet4_address", "\"172.19.0.1/30\""}, {"inet6_address", "[\"fdfe::1/126\"]"},
      {"auto_route", "true"}, {"route_address", "[\"0.0.0.0/1\"]"}, {"route_exclude_address", "\"10.0.0.0/8\""},
      {"route_address_set", "[\"geo\"]"}, {"route_exclude_address_set", "\"geo\""}, {"strict_route", "true"},
      {"auto_redirect", "false"}, {"platform", "{\"http_proxy\":{\"enabled\":false}}"},
      {"inet4_route_address", "[\"0.0.0.0/1\"]"}, {"inet6_route_address", "[\"::/1\"]"},
      {"inet4_route_exclude_address", "[\"10.0.0.0/8\"]"}, {"inet6_route_exclude_address", "[\"fc00::/7\"]"},
      {"auto_redirect_input_mark", "\"0x2023\""}, {"auto_redirect_output_mark", "8228"},
      {"auto_redirect_reset_mark", "8229"}, {"auto_redirect_nfqueue", "100"},
      {"auto_redirect_iproute2_fallback_rule_index", "32768"}, {"iproute2_table_index", "2022"},
      {"iproute2_rule_index", "9000"}, {"include_interface", "[\"en0\"]"}, {"exclude_interface", "\"en1\""},
      {"include_uid", "[501]"}, {"include_uid_range", "[\"1000:2000\"]"}, {"exclude_uid", "0"},
      {"exclude_uid_range", "[\"0:99\"]"}, {"include_android_user", "[0]"}, {"include_package", "[\"a.b\"]"},
      {"exclude_package", "[\"c.d\"]"}, {"exclude_mptcp", "false"}, {"listen", "\"127.0.0.1\""},
      {"network", "\"tcp\""}, {"override_port", "53"}, {"set_system_proxy", "false"}, {"tls", "{\"enabled\":false}"},
      {"acme", "{\"domain\":[\"a.example\"]}"}, {"domain", "[\"a.example\"]"}, {"email", "\"a@example.com\""},
      {"default_server_name", "\"a.example\""}, {"dns01_challenge", "{\"provider\":\"cloudflare\",\"api_token\":\"t\"}"},
      {"reality", "{\"enabled\":false}"}, {"url", "\"https://example.com/x\""}, {"user", "\"root\""},
      {"rule_set", "[]"}, {"download_detour", "\"direct\""}, {"update_interval", "\"1d\""},
      {"download_url", "\"https://example.com/geoip.db\""}, {"geoip", "{}"}, {"geosite", "{}"},
      {"find_process", "false"}, {"default_mark", "1"}, {"process_path", "[\"/Applications/X.app/Contents/MacOS/X\"]"},
      {"verify_client_url", "[]"}, {"mesh_with", "[]"}, {"stun", "false"}, {"home", "\"\""}, {"reuse_addr", "false"},
      {"external_ui", "\"ui\""}, {"external_ui_download_url", "\"https://example.com/ui.zip\""},
      {"external_ui_download_detour", "\"direct\""},
  };
  // The checks by place must come before the table, which knows only names: "path" is /dns-query
  // there, but a transport gets /ws and an outbound /p. For Debug and V2RayAPI every option that
  // gets this far receives a host and port.
  if (o.place == Place::Debug) return str("127.0.0.1:6060");
  if (o.place == Place::V2RayAPI) return str("127.0.0.1:8080");
  if (o.place == Place::Transport && n == "path") return str("/ws");
  if (o.place == Place::Outbound && n == "path") return str("/p");
  for (const Named& v : kValues) {
    if (v.name == n) return std::string(v.value);
  }
  // The fallback is a string, so an option that takes a number, boolean, list or object needs a
  // row in the table.
  return str("x");
}

// The default type of a typed place, for rows of every type.
std::string defaultType(Place place) {
  // Used when an option row names no type. For a DNS server the empty result makes hostOf write no
  // type at all.
  switch (place) {
    case Place::Inbound: return "mixed";
    case Place::Outbound: return "direct";
    case Place::Endpoint: return "wireguard";
    case Place::Service: return "derp";
    case Place::DNSServer: return "";
    case Place::RuleSet: return "remote";
    case Place::Transport: return "ws";
    case Place::Masquerade: return "proxy";
    default: return "";
  }
}

// `name` with its first letter a capital, each "s" a long s and each "k"
// the Kelvin sign: a spelling the kernel reads as the name.
std::string respelt(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    // The tests for s and k come before the one for the first letter, so a leading s or k takes
    // the special letter, not a capital: "server_url" starts with a long s, while "listen" becomes
    // a capital L, i, long s, t, e, n.
    if (c == 's') {
      // Raw UTF-8 bytes, two for this letter and three for the Kelvin sign. Unicode case folding
      // maps them to plain s and k, so a comparison that folds ASCII letters only would miss the
      // match.
      out += "\xc5\xbf";
    } else if (c == 'k') {
      out += "\xe2\x84\xaa";
    } else if (i == 0 && c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Carries the folders and the failure count through generate, classes and corpus, which all send
// their texts through write. main fills the fields by position, so their order matters.
struct Writer {
  std::string out, data, run;
  int failures = 0;

  // Vets `config`; false when it is refused.
  bool write(const std::string& name, const std::string& config, bool mustPass) {
    ql::Result<std::string> text = ql::sanitizeConfig(config, {data}, run);
    if (!text.ok()) {
      // A refusal counts as a failure only when the caller demands a pass; corpus files may be
      // refused without a message.
      if (mustPass) {
        std::cerr << name << ": refused: " << text.message() << "\n  " << config << "\n";
        failures++;
      }
      return false;
    }
    // Reads back the text the vetting produced, not the input, so the pointers listed below refer
    // to the .json file beside them. A text that does not parse is a failure even for a corpus
    // file.
    ql::Result<ql::config::Tree> tree = ql::config::parseTree(*text);
    if (!tree.ok()) {
      std::cerr << name << ": the text written does not read: " << tree.message() << "\n";
      failures++;
      return false;
    }
    // The temporary stream closes at the end of this statement. An existing file of the same name
    // is replaced.
    std::ofstream(out + "/" + name + ".json") << *text;
    std::ofstream judged(out + "/" + name + ".judged");
    for (const ql::JudgedOption& j : ql::judgedOptions(tree->root)) judged << j.pointer << "\t" << j.rule << "\n";
    return true;
  }
};

// Makes two passes: one bare entry for each type, then two texts for each option, one in the plain
// spelling and one respelt. Types the schema refuses are skipped in both, since their refusal
// would count as a failure.
void generate(Writer& w) {
  int n = 0;
  // The counter runs on through both passes, so names stay distinct even when two labels are
  // equal. Slashes and spaces become underscores because the result is used as a file name.
  auto id = [&](std::string_view what) {
    std::string s = "gen-" + std::to_string(n++) + "-";
    for (char c : what) s.push_back(c == '/' || c == ' ' ? '_' : c);
    return s;
  };
  for (const schema::Type& t : schema::kTypes) {
    if (schema::refusedType(t.place, t.name)) continue;
    Host h = hostOf(t.place, std::string(t.name));
    std::string members;
    if (t.place == Place::Masquerade && t.name == "file") members = R"("directory":"rulesets/www")";
    // DNS servers and rule sets are not listed because hostOf already gives them a tag; a second
    // one would repeat the member.
    if (t.place == Place::Inbound || t.place == Place::Outbound || t.place == Place::Endpoint ||
        t.place == Place::Service) {
      members = R"("tag":"t")";
    }
    w.write(id(std::string(schema::placeName(t.place)) + "-" + std::string(t.name)), h.with(members), true);
  }
  for (const Option& o : schema::kOptions) {
    std::string type = o.type.empty() ? defaultType(o.place) : std::string(o.type);
    if (schema::refusedType(o.place, type)) continue;
    // Place::Any says nothing about where the option stands, so the host comes from its name;
    // otherwise place and type settle it.
    Host h = o.place == Place::Any ? anyHost(std::string(o.name)) : hostOf(o.place, type);
    // The host's own member of that name gives way to the row's.
    std::string own = ",\"" + std::string(o.name) + "\":\"127.0.0.1\"";
    if (size_t at = h.before.find(own); at != std::string::npos) h.before.erase(at, own.size());
    std::string value = valueOf(o, w.data);
    std::string label = std::string(schema::placeName(o.place)) + "-" + type + "-" + std::string(o.name);
    std::string plain = h.with(str(std::string(o.name)) + ":" + value);
    // Only the member name is respelt; the value and the surrounding document stay as in the plain
    // text.
    std::string other = h.with(str(respelt(o.name)) + ":" + value);
    w.write(id(label), plain, true);
    w.write(id(label + "-respelt"), other, true);
  }
}

// Configurations of each class that the vetting must read as the kernel
// does: other spellings, null members, one text for a list.
void classes(Writer& w) {
  const std::string cases[] = {
      R"({"Inbounds":[{"TYPE":"trojan","Tag":"t","li\u017Ften":"127.0.0.1","listen_port":443,
          "Fallback":{"Server":"example.com","server_port":80},
          "Fallback_For_ALPN":{"H2":{"SERVER":"example.com","server_port":81}},
          "TLS":{"Enabled":true,"Certificate_Path":"rulesets/c.pem","Key_Path":"rulesets/k.pem",
                 "ACME":{"Domain":"a.example","Data_Directory":"../state/acme"}}}],
          "Outbounds":[{"Type":"direct","Tag":"d","Override_Address":"example.com","Netns":"ns"},
                       {"type":"ssh","server":"h","private_\u212Aey_path":"rulesets/id"}],
          "Route":{"Rule_Set":[{"Type":"local","Tag":"g","Path":"rulesets/g.srs"}],
                   "Rules":[{"Action":"route-options","Override_Address":"1.1.1.1","Port":53}]}})",
      R"({"inbounds":[{"type":"trojan","tag":null,"listen":"127.0.0.1","listen_port":443,"fallback":null,
          "tls":{"enabled":true,"key_path":null,"certificate_path":null,"acme":{"domain":["a"],"data_directory":null}}},
          {"type":"hysteria2","listen":"127.0.0.1","masquerade":null},
          {"type":"tun","address":"172.19.0.1/30","auto_route":true,"route_address":null}],
          "outbounds":[{"type":"direct","netns":null,"protect_path":null,"override_address":null},
                       {"type":"tor","executable_path":null,"extra_args":null,"torrc":null}],
          "dns":{"servers":[{"type":"hosts","tag":"h","path":null,"predefined":null}],"final":null},
          "experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":null},"cache_file":null}})",
  };
  int n = 0;
  // The word "class" after "gen-" keeps these names apart from those of generate, where a number
  // follows, so both can count from zero.
  for (const std::string& c : cases) w.write("gen-class-" + std::to_string(n++), c, true);
}

void corpus(Writer& w, const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  // An unreadable folder fails the run but does not stop it; the folders after it are still
  // processed.
  if (d == nullptr) {
    std::cerr << dir << ": cannot be read\n";
    w.failures++;
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Skips the "." and ".." entries along with hidden files.
    if (name.starts_with(".")) continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The file's own extension is kept, so a.json is written as corpus-a.json.json and
    // corpus-a.json.judged.
    w.write("corpus-" + name, text.str(), false);
  }
  closedir(d);
}

}  // namespace

// Exits with 2 on wrong usage, 1 if anything was counted as a failure and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vet_cases OUT DATA [CORPUS_DIR...]\n";
    return 2;
  }
  Writer w{argv[1], argv[2], std::string(argv[2]) + "/run"};
  generate(w);
  classes(w);
  for (int i = 3; i < argc; i++) corpus(w, argv[i]);
  // Judged only after every stage has run, so a single run reports all the failures it meets
  // instead of stopping at the first.
  return w.failures == 0 ? 0 : 1;
}

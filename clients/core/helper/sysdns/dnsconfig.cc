#include "clients/core/helper/sysdns/dnsconfig.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "clients/core/helper/sysdns/ipaddr.h"
#include "clients/core/helper/sysdns/network.h"
#include "common/json.h"
#include "common/unicode.h"

namespace ql {
namespace {

// ---- fixed-record decoding ----
//
// The records are decoded the way the application's own decoder reads them:
// a member fills the field of the same name, or failing that of the same name
// in another letter case; other members are ignored; null leaves a field
// empty; any other JSON type that does not fit fails the whole decoding.

struct inbound {
  std::string type;
  std::vector<std::string> address;
};

struct dnsServer {
  std::string type;
};

// A member name's letter for `field` comparisons: ASCII letters and the two
// non-ASCII letters whose case folding is an ASCII letter (long s, Kelvin).
char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x017F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

// `field` is lower-case ASCII.
bool nameMatches(std::string_view member, std::string_view field) {
  if (member == field) return true;
  size_t i = 0, f = 0;
  while (i < member.size() && f < field.size()) {
    size_t w;
    if (foldRune(decodeRune(member, i, &w)) != static_cast<unsigned char>(field[f])) return false;
    i += w;
    f++;
  }
  return i == member.size() && f == field.size();
}

const char* typeName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return "a boolean";
    case json::Type::Number: return "a number";
    case json::Type::String: return "a string";
    case json::Type::Array: return "an array";
    case json::Type::Object: return "an object";
  }
  return "?";
}

Error mismatch(const std::string& where, const json::Value& v, std::string_view want) {
  return Error{"cannot decode config: " + where + " is " + typeName(v) + ", want " +
               std::string(want)};
}

// Calls fn(name, value) for each member of an object; null gives no members.
template <class Fn>
Status members(const json::Value& v, const std::string& where, Fn fn) {
  if (v.isNull()) return {};
  if (!v.isObject()) return mismatch(where, v, "an object");
  for (const json::Member& m : v.members()) {
    if (Status s = fn(m.key, m.value); !s.ok()) return s;
  }
  return {};
}

template <class Fn>
Status elements(const json::Value& v, const std::string& where, Fn fn) {
  if (v.isNull()) return {};
  if (!v.isArray()) return mismatch(where, v, "an array");
  for (size_t i = 0; i < v.items().size(); i++) {
    if (Status s = fn(where + "[" + std::to_string(i) + "]", v.items()[i]); !s.ok()) return s;
  }
  return {};
}

Status decodeString(const json::Value& v, const std::string& where, std::string& out) {
  if (v.isNull()) return {};
  if (!v.isString()) return mismatch(where, v, "a string");
  out = v.text();
  return {};
}

Status decodeStrings(const json::Value& v, const std::string& where, std::vector<std::string>& out) {
  out.clear();
  return elements(v, where, [&](const std::string& at, const json::Value& e) {
    out.emplace_back();
    return decodeString(e, at, out.back());
  });
}

Status decodeInbound(const json::Value& v, const std::string& where, inbound& in) {
  return members(v, where, [&](const std::string& name, const json::Value& m) {
    if (nameMatches(name, "type")) return decodeString(m, where + ".type", in.type);
    if (nameMatches(name, "address")) return decodeStrings(m, where + ".address", in.address);
    return Status();
  });
}

Result<std::vector<inbound>> decodeInbounds(std::string_view config) {
  Result<json::Value> root = json::parse(config);
  if (!root.ok()) return root.error();
  std::vector<inbound> out;
  Status s = members(*root, "root", [&](const std::string& name, const json::Value& m) {
    if (!nameMatches(name, "inbounds")) return Status();
    out.clear();
    return elements(m, "inbounds", [&](const std::string& at, const json::Value& e) {
      out.emplace_back();
      return decodeInbound(e, at, out.back());
    });
  });
  if (!s.ok()) return s.error();
  return out;
}

Status decodeServers(const json::Value& v, std::vector<dnsServer>& out) {
  out.clear();
  return elements(v, "dns.servers", [&](const std::string& at, const json::Value& e) {
    out.emplace_back();
    return members(e, at, [&](const std::string& name, const json::Value& m) {
      return nameMatches(name, "type") ? decodeString(m, at + ".type", out.back().type) : Status();
    });
  });
}

Result<std::vector<dnsServer>> decodeDNSServers(std::string_view config) {
  Result<json::Value> root = json::parse(config);
  if (!root.ok()) return root.error();
  std::vector<dnsServer> out;
  Status s = members(*root, "root", [&](const std::string& name, const json::Value& dns) {
    if (!nameMatches(name, "dns")) return Status();
    return members(dns, "dns", [&](const std::string& key, const json::Value& m) {
      return nameMatches(key, "servers") ? decodeServers(m, out) : Status();
    });
  });
  if (!s.ok()) return s.error();
  return out;
}

// ---- TUN DNS address ----

uint32_t v4(const IPAddr& a) {
  return uint32_t{a.bytes[0]} << 24 | uint32_t{a.bytes[1]} << 16 | uint32_t{a.bytes[2]} << 8 |
         a.bytes[3];
}

std::string dottedV4(uint32_t x) {
  return std::to_string(x >> 24) + "." + std::to_string((x >> 16) & 255) + "." +
         std::to_string((x >> 8) & 255) + "." + std::to_string(x & 255);
}

// The address after the prefix's own one, when the prefix contains it.
std::optional<std::string> successorInPrefix(const IPPrefix& p) {
  uint32_t addr = v4(p.addr);
  if (addr == UINT32_MAX) return std::nullopt;
  uint32_t mask = p.bits == 0 ? 0 : UINT32_MAX << (32 - p.bits);
  uint32_t next = addr + 1;
  if ((next & mask) != (addr & mask)) return std::nullopt;
  return dottedV4(next);
}

// ---- local server rewrite ----

// Objects are tables: a repeated member name keeps only its last value, as
// any map-based reader would, so the encoded output never repeats a name.
void collapseRepeatedNames(json::Value& root) {
  std::vector<json::Value*> work{&root};
  while (!work.empty()) {
    json::Value* v = work.back();
    work.pop_back();
    if (v->isObject() && v->members().size() > 1) {
      std::unordered_map<std::string_view, size_t> last;
      for (size_t i = 0; i < v->members().size(); i++) last[v->members()[i].key] = i;
      if (last.size() < v->members().size()) {
        std::vector<json::Member> kept;
        for (size_t i = 0; i < v->members().size(); i++) {
          if (last[v->members()[i].key] == i) kept.push_back(std::move(v->members()[i]));
        }
        v->members() = std::move(kept);
      }
    }
    for (json::Member& m : v->members()) work.push_back(&m.value);
    for (json::Value& e : v->items()) work.push_back(&e);
  }
}

json::Value replacementServer(const json::Value& old, const std::vector<std::string>& dns) {
  json::Value server = json::Value::object();
  const json::Value* tag = old.find("tag");
  server.set("tag", tag ? *tag : json::Value::null());
  if (dns.size() == 1) {
    server.set("type", json::Value::string("udp"));
    server.set("server", json::Value::string(dns[0]));
    return server;
  }
  json::Value list = json::Value::array();
  for (const std::string& a : dns) list.items().push_back(json::Value::string(a));
  server.set("type", json::Value::string("local"));
  server.set("servers", std::move(list));
  return server;
}

}  // namespace

Result<std::string> tunDNSAddress(std::string_view config) {
  Result<std::vector<inbound>> inbounds = decodeInbounds(config);
  if (!inbounds.ok()) return inbounds.error();
  for (const inbound& in : *inbounds) {
    if (in.type != "tun") continue;
    for (const std::string& entry : in.address) {
      std::optional<IPPrefix> p = parsePrefix(entry);
      if (!p || !p->addr.is4) continue;
      std::optional<std::string> dns = successorInPrefix(*p);
      if (!dns) return Error{"tun address " + entry + " has no room for a DNS address"};
      return std::move(*dns);
    }
  }
  return Error{"config has no tun inbound with an IPv4 address"};
}

bool hasLocalDNS(std::string_view config) {
  Result<std::vector<dnsServer>> servers = decodeDNSServers(config);
  if (!servers.ok()) return false;
  for (const dnsServer& s : *servers) {
    if (s.type == "local") return true;
  }
  return false;
}

Result<std::string> rewriteLocalDNS(std::string_view config, const std::vector<std::string>& dnsList) {
  std::vector<std::string> dns = usableDNS(dnsList, "");
  if (dns.empty()) return std::string(config);
  Result<json::Value> root = json::parse(config);
  if (!root.ok()) return root.error();
  collapseRepeatedNames(*root);
  json::Value* servers = root->find("dns") ? root->find("dns")->find("servers") : nullptr;
  if (servers && servers->isArray()) {
    for (json::Value& s : servers->items()) {
      if (s.isObject() && s.stringField("type") == "local") {
        s = replacementServer(s, dns);
      }
    }
  }
  json::EncodeOptions opts;
  opts.indent = 2;
  opts.sortKeys = true;
  opts.numbers = json::Numbers::Float64;
  return json::encode(*root, opts);
}

}  // namespace ql

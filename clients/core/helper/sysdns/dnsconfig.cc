#include "clients/core/helper/sysdns/dnsconfig.h"

#include <cstdint>
#include <optional>
#include <span>

#include "clients/core/helper/sysdns/network.h"
#include "common/ipaddr.h"
#include "common/json_encode.h"
#include "common/json_reader.h"
#include "common/json_tree.h"
#include "common/unicode.h"

namespace ql {
namespace {

// ---- fixed-record decoding ----
//
// The records are decoded the way the application's own decoder reads them:
// a member fills the field of the same name, or failing that of the same name
// in another letter case; other members are ignored; null leaves a field
// empty; any other JSON type that does not fit fails the whole decoding.
// Vetting has refused member names repeated in any letter case, so at most
// one member fills each field.

struct Inbound {
  std::string type;
  std::vector<std::string> address;
  bool legacyAddress = false;  // "inet4_address" given, which kernel 1.12 removed
};

struct DNSServer {
  std::string type;
};

// `field` is lower-case ASCII. The dotted capital I lower-cases to "i" but
// does not fold to it, and the application's decoder compares by folding.
bool nameMatches(std::string_view member, std::string_view field) {
  if (member == field) return true;
  size_t i = 0, f = 0;
  while (i < member.size() && f < field.size()) {
    size_t w;
    char32_t r = decodeRune(member, i, &w);
    if (r == 0x0130 || foldNameRune(r) != static_cast<unsigned char>(field[f])) return false;
    i += w;
    f++;
  }
  return i == member.size() && f == field.size();
}

using config::Kind;
using config::Node;

Error mismatch(const std::string& where, const Node& v, std::string_view want) {
  return Error{"cannot decode config: " + where + " is " + config::kindName(v.kind) + ", want " +
               std::string(want)};
}

// Calls fn(name, value) for each member of an object; null gives no members.
template <class Fn>
Status members(const Node& v, const std::string& where, Fn fn) {
  if (v.kind == Kind::Null) return {};
  if (!v.isObject()) return mismatch(where, v, "an object");
  for (const config::Member& m : v.fields()) {
    if (Status s = fn(m.key(), m.value); !s.ok()) return s;
  }
  return {};
}

template <class Fn>
Status elements(const Node& v, const std::string& where, Fn fn) {
  if (v.kind == Kind::Null) return {};
  if (!v.isArray()) return mismatch(where, v, "an array");
  for (size_t i = 0; i < v.size; i++) {
    if (Status s = fn(where + "[" + std::to_string(i) + "]", v.items[i]); !s.ok()) return s;
  }
  return {};
}

Status decodeString(const Node& v, const std::string& where, std::string& out) {
  if (v.kind == Kind::Null) return {};
  if (!v.isString()) return mismatch(where, v, "a string");
  out = v.str();
  return {};
}

// A list of texts, or one text as a list of one, as the kernel reads it.
Status decodeStrings(const Node& v, const std::string& where, std::vector<std::string>& out) {
  out.clear();
  if (v.isString()) {
    out.emplace_back(v.str());
    return {};
  }
  return elements(v, where, [&](const std::string& at, const Node& e) {
    out.emplace_back();
    return decodeString(e, at, out.back());
  });
}

Status decodeInbound(const Node& v, const std::string& where, Inbound& in) {
  return members(v, where, [&](std::string_view name, const Node& m) {
    if (nameMatches(name, "type")) return decodeString(m, where + ".type", in.type);
    if (nameMatches(name, "address")) return decodeStrings(m, where + ".address", in.address);
    if (nameMatches(name, "inet4_address") && m.kind != Kind::Null) in.legacyAddress = true;
    return Status();
  });
}

// The configuration's tree; text after the value is refused.
Result<config::Tree> parseConfig(std::string_view text) {
  config::TokenReader reader(text);
  config::TreeBuilder builder(reader.storage());
  if (Status s = reader.readValue(builder); !s.ok()) return s.error();
  if (!reader.atEnd()) return Error{"invalid character after top-level value"};
  return builder.take();
}

Result<std::vector<Inbound>> decodeInbounds(const Node& root) {
  std::vector<Inbound> out;
  Status s = members(root, "root", [&](std::string_view name, const Node& m) {
    if (!nameMatches(name, "inbounds")) return Status();
    out.clear();
    return elements(m, "inbounds", [&](const std::string& at, const Node& e) {
      out.emplace_back();
      return decodeInbound(e, at, out.back());
    });
  });
  if (!s.ok()) return s.error();
  return out;
}

Status decodeServers(const Node& v, std::vector<DNSServer>& out) {
  out.clear();
  return elements(v, "dns.servers", [&](const std::string& at, const Node& e) {
    out.emplace_back();
    return members(e, at, [&](std::string_view name, const Node& m) {
      return nameMatches(name, "type") ? decodeString(m, at + ".type", out.back().type) : Status();
    });
  });
}

Result<std::vector<DNSServer>> decodeDNSServers(const Node& root) {
  std::vector<DNSServer> out;
  Status s = members(root, "root", [&](std::string_view name, const Node& dns) {
    if (!nameMatches(name, "dns")) return Status();
    return members(dns, "dns", [&](std::string_view key, const Node& m) {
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

// {"type":"udp","tag":T,"server":A} or {"type":"local","tag":T,"servers":[...]},
// members in name order as the tree keeps them.
Node replacementServer(config::Tree& tree, const Node* tag, const std::vector<std::string>& dns) {
  Node server;
  server.kind = Kind::Object;
  server.size = 3;
  server.members = tree.allocMembers(3);
  Node type = tree.text(dns.size() == 1 ? "udp" : "local");
  Node list;
  if (dns.size() == 1) {
    list = tree.text(dns[0]);
  } else {
    list.kind = Kind::Array;
    list.size = static_cast<uint32_t>(dns.size());
    list.items = tree.allocItems(dns.size());
    for (size_t i = 0; i < dns.size(); i++) list.items[i] = tree.text(dns[i]);
  }
  server.members[0] = {dns.size() == 1 ? "server" : "servers", dns.size() == 1 ? 6u : 7u, true, list};
  server.members[1] = {"tag", 3, true, tag ? *tag : Node()};
  server.members[2] = {"type", 4, true, type};
  return server;
}

constexpr std::string_view kTagStandIn = "\x01tag";
constexpr std::string_view kTagStandInText = "\"\\u0001tag\"";

bool isLocalServer(const Node& server) {
  const Node* type = config::Tree::find(server, "type");
  return type && type->isString() && type->str() == "local";
}

// The entries of "dns"."servers" when it is an array, else none.
std::span<Node> serverList(const Node& root) {
  const Node* dns = config::Tree::find(root, "dns");
  const Node* servers = dns ? config::Tree::find(*dns, "servers") : nullptr;
  return servers && servers->isArray() ? servers->elements() : std::span<Node>();
}

}  // namespace

Result<std::string> tunDNSAddress(const config::Node& root) {
  Result<std::vector<Inbound>> inbounds = decodeInbounds(root);
  if (!inbounds.ok()) return inbounds.error();
  bool legacy = false;
  for (const Inbound& in : *inbounds) {
    if (in.type != "tun") continue;
    legacy = legacy || in.legacyAddress;
    for (const std::string& entry : in.address) {
      std::optional<IPPrefix> p = parsePrefix(entry);
      if (!p || !p->addr.is4) continue;
      std::optional<std::string> dns = successorInPrefix(*p);
      if (!dns) return Error{"tun address " + entry + " has no room for a DNS address"};
      return std::move(*dns);
    }
  }
  if (legacy) {
    return Error{"config has no tun inbound with an IPv4 address: \"inet4_address\" was removed in kernel 1.12, "
                 "give the address in \"address\""};
  }
  return Error{"config has no tun inbound with an IPv4 address"};
}

bool hasLocalDNS(const config::Node& root) {
  Result<std::vector<DNSServer>> servers = decodeDNSServers(root);
  if (!servers.ok()) return false;
  for (const DNSServer& s : *servers) {
    if (s.type == "local") return true;
  }
  return false;
}

bool rewriteLocalDNS(config::Tree& tree, const std::vector<std::string>& dnsList) {
  std::vector<std::string> dns = usableDNS(dnsList, "");
  if (dns.empty()) return false;
  for (Node& s : serverList(tree.root)) {
    if (isLocalServer(s)) s = replacementServer(tree, config::Tree::find(s, "tag"), dns);
  }
  return true;
}

LocalDNSSpans::LocalDNSSpans(const config::Node& root) {
  for (const Node& s : serverList(root)) {
    if (!isLocalServer(s)) continue;
    marked_.push_back(&s);
    marked_.push_back(config::Tree::find(s, "tag"));
  }
}

std::string LocalDNSSpans::encode(const config::Node& root, size_t sizeHint) {
  std::vector<config::TextSpan> spans;
  std::string text = config::encodeTree(root, sizeHint, marked_, spans);
  for (size_t i = 0; i < spans.size(); i += 2) servers_.push_back({spans[i], spans[i + 1], marked_[i + 1] != nullptr});
  marked_ = {};
  return text;
}

Result<std::string> LocalDNSSpans::rewrite(std::string_view vetted, const std::vector<std::string>& dnsList) const {
  std::vector<std::string> dns = usableDNS(dnsList, "");
  if (dns.empty() || servers_.empty()) return std::string(vetted);
  // The new server is encoded with a stand-in for the tag, whose written
  // form then gives way to the tag's own bytes: the tag is never read back,
  // and no address (the only other texts there) can hold a control character.
  config::Tree tree;
  Node standIn = tree.text(kTagStandIn);
  std::string out;
  out.reserve(vetted.size() + 256 * servers_.size());
  size_t at = 0;
  for (const Server& s : servers_) {
    std::string text = config::encodeTreeAt(replacementServer(tree, s.tagged ? &standIn : nullptr, dns), s.span.depth);
    if (s.tagged) {
      size_t k = text.find(kTagStandInText);
      if (k == std::string::npos) return Error{"local DNS server has no place for its tag"};
      text.replace(k, kTagStandInText.size(), vetted.substr(s.tag.begin, s.tag.end - s.tag.begin));
    }
    out.append(vetted, at, s.span.begin - at);
    out += text;
    at = s.span.end;
  }
  out.append(vetted, at);
  return out;
}

Result<std::string> tunDNSAddress(std::string_view config) {
  Result<config::Tree> tree = parseConfig(config);
  if (!tree.ok()) return tree.error();
  return tunDNSAddress(tree->root);
}

bool hasLocalDNS(std::string_view config) {
  Result<config::Tree> tree = parseConfig(config);
  return tree.ok() && hasLocalDNS(tree->root);
}

Result<std::string> rewriteLocalDNS(std::string_view config, const std::vector<std::string>& dnsList) {
  if (usableDNS(dnsList, "").empty()) return std::string(config);
  Result<config::Tree> tree = parseConfig(config);
  if (!tree.ok()) return tree.error();
  rewriteLocalDNS(*tree, dnsList);
  return config::encodeTree(tree->root, config.size());
}

}  // namespace ql

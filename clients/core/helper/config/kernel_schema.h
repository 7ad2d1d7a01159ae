// The kernel's object kinds, their "type" values and the options of each
// type that touch files, programs, listeners, URLs, system settings or
// users' credentials, with what the vetting does with each.
//
// Kept by hand from the kernel's own option structs and type registry at
// versions 1.11.15, 1.12.24 and 1.13.2 (kCheckedVersions). The kernel runs
// as root with whatever a console user sends; a kernel upgrade starts with a
// review of this table against the new version's registry and option
// structs: a new type is refused until it is added here, and a new option
// that touches the outside world needs a row. Options that the table does
// not list still pass the name rules (fileKey) as a safety net.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace ql::config::schema {

inline constexpr std::string_view kCheckedVersions = "1.11.15, 1.12.24, 1.13.2";

// Kernel versions that know a type or an option, as bits.
inline constexpr uint8_t k111 = 1, k112 = 2, k113 = 4;
inline constexpr uint8_t kAll = k111 | k112 | k113, kFrom112 = k112 | k113, kUpTo112 = k111 | k112;

// Where an object stands in the document; it decides which rows apply to
// its members. Lists hold entries of the kind of the same name.
enum class Place : uint8_t {
  Other,  // anywhere else: only the rows for every place apply
  Root,
  DNS,
  Route,
  Experimental,
  ClashAPI,
  Debug,
  V2RayAPI,
  CacheFile,  // experimental.cache_file, whose path the sanitiser pins
  Inbounds,
  Outbounds,
  Endpoints,
  Services,
  DNSServers,
  RuleSets,
  Inbound,
  Outbound,
  Endpoint,
  Service,
  DNSServer,
  RuleSet,
  Transport,
  Masquerade,
  InboundTLS,
  ACME,
  Reality,
  FreeMap,  // member names are data (HTTP headers, host tables), not options
  Any,      // in table rows: shared field groups, wherever they stand
};

// True for places whose objects carry a "type" from kTypes.
bool typed(Place p);
// How messages name a typed place: "inbounds", "dns.servers", ...
std::string_view placeName(Place p);

struct Type {
  Place place;
  std::string_view name;
  uint8_t versions;
};

// Every "type" the checked kernel versions know, per typed place. A DNS
// server or a rule set without "type" is the legacy server form or an
// inline rule set (kUntypedPlaces); every other typed entry needs one.
inline constexpr Type kTypes[] = {
    {Place::Inbound, "tun", kAll},         {Place::Inbound, "redirect", kAll},
    {Place::Inbound, "tproxy", kAll},      {Place::Inbound, "direct", kAll},
    {Place::Inbound, "socks", kAll},       {Place::Inbound, "http", kAll},
    {Place::Inbound, "mixed", kAll},       {Place::Inbound, "shadowsocks", kAll},
    {Place::Inbound, "vmess", kAll},       {Place::Inbound, "trojan", kAll},
    {Place::Inbound, "naive", kAll},       {Place::Inbound, "shadowtls", kAll},
    {Place::Inbound, "vless", kAll},       {Place::Inbound, "hysteria", kAll},
    {Place::Inbound, "tuic", kAll},        {Place::Inbound, "hysteria2", kAll},
    {Place::Inbound, "shadowsocksr", kAll},  // a stub: parsed, refuses to start
    {Place::Inbound, "anytls", kFrom112},

    {Place::Outbound, "direct", kAll},     {Place::Outbound, "block", kAll},
    {Place::Outbound, "dns", kUpTo112},    {Place::Outbound, "selector", kAll},
    {Place::Outbound, "urltest", kAll},    {Place::Outbound, "socks", kAll},
    {Place::Outbound, "http", kAll},       {Place::Outbound, "shadowsocks", kAll},
    {Place::Outbound, "vmess", kAll},      {Place::Outbound, "trojan", kAll},
    {Place::Outbound, "tor", kAll},        {Place::Outbound, "ssh", kAll},
    {Place::Outbound, "shadowtls", kAll},  {Place::Outbound, "vless", kAll},
    {Place::Outbound, "hysteria", kAll},   {Place::Outbound, "tuic", kAll},
    {Place::Outbound, "hysteria2", kAll},
    {Place::Outbound, "wireguard", kAll},     // a stub in 1.13
    {Place::Outbound, "shadowsocksr", kAll},  // a stub
    {Place::Outbound, "anytls", kFrom112},  {Place::Outbound, "naive", k113},

    {Place::Endpoint, "wireguard", kAll},  {Place::Endpoint, "tailscale", kFrom112},

    {Place::DNSServer, "legacy", kFrom112},  {Place::DNSServer, "tcp", kFrom112},
    {Place::DNSServer, "udp", kFrom112},     {Place::DNSServer, "tls", kFrom112},
    {Place::DNSServer, "https", kFrom112},   {Place::DNSServer, "hosts", kFrom112},
    {Place::DNSServer, "local", kFrom112},   {Place::DNSServer, "fakeip", kFrom112},
    {Place::DNSServer, "resolved", kFrom112}, {Place::DNSServer, "quic", kFrom112},
    {Place::DNSServer, "h3", kFrom112},      {Place::DNSServer, "dhcp", kFrom112},
    {Place::DNSServer, "tailscale", kFrom112},

    {Place::Service, "resolved", kFrom112},  {Place::Service, "ssm-api", kFrom112},
    {Place::Service, "derp", kFrom112},      {Place::Service, "ccm", k113},
    {Place::Service, "ocm", k113},           {Place::Service, "oom-killer", k113},

    {Place::RuleSet, "inline", kAll},  {Place::RuleSet, "local", kAll},  {Place::RuleSet, "remote", kAll},

    {Place::Transport, "http", kAll},  {Place::Transport, "ws", kAll},  {Place::Transport, "quic", kAll},
    {Place::Transport, "grpc", kAll},  {Place::Transport, "httpupgrade", kAll},

    {Place::Masquerade, "file", kAll},  {Place::Masquerade, "proxy", kAll},  {Place::Masquerade, "string", kAll},
};

// Typed places where an entry without "type" is a form the kernel knows.
inline constexpr Place kUntypedPlaces[] = {Place::DNSServer, Place::RuleSet};

// Types the helper refuses although the kernel knows them: services that
// read the machine's users' credentials (an AI tool's OAuth tokens, from
// root's keychain or home by default) and serve an API with them.
inline constexpr Type kRefusedTypes[] = {{Place::Service, "ccm", k113}, {Place::Service, "ocm", k113}};

// What the vetting does with an option.
enum class Rule : uint8_t {
  Path,          // a file or directory the kernel reads: confined
  WritePath,     // one it creates, writes or deletes: confined
  ServedDir,     // a directory served to network clients: confined
  PathList,      // a path or a list of paths; a null or empty element is refused
  HostsList,     // the same, and the kernel's own default "/etc/hosts" is allowed
  Program,       // a program the kernel runs as root: absolute and confined
  ChildOptions,  // arguments or options for a child program: refused unless empty
  PrivateDir,    // refused unless empty, when the kernel makes a private temporary one
  Netns,         // a namespace name, or a path when it holds "/"
  Relay,         // {"server", ...}: clients that fail authentication are relayed there
  RelayMap,      // a map of such objects under free names
  RelayAddress,  // a host to which every client is forwarded
  WildcardSNI,   // "all" dials any host a client names, before authentication
  Masquerade,    // the hysteria2 answer to unauthenticated clients (see vetOption)
  PluginOpts,    // shadowsocks plugin options naming a certificate file
  FreeMap,       // a map whose names are data
  Listener,      // an address listened on; judged with the entry as a whole
  Cleaned,       // removed, pinned or forced by the sanitiser before the walk
  Allowed,       // fetches a URL, or changes what a proxy client is there to change
};

struct Option {
  Place place;
  std::string_view type;  // "" for every type at `place`
  std::string_view name;
  uint16_t classes;  // bit n: class n of the fact sheet's key (1 reads ... 9 free-form map)
  uint8_t versions;
  Rule rule;
};

constexpr uint16_t c(int a, int b = 0, int d = 0) {  // classes a, b and d
  return static_cast<uint16_t>((1u << a) | (b ? 1u << b : 0u) | (d ? 1u << d : 0u));
}

// Every option of classes 1 to 8 (and the free-form maps, class 9).
inline constexpr Option kOptions[] = {
    // Shared field groups: dial, listen, inbound and outbound TLS, ACME, ECH.
    {Place::Any, "", "protect_path", c(1, 4), kAll, Rule::Path},
    {Place::Any, "", "netns", c(1), kFrom112, Rule::Netns},
    {Place::Any, "", "routing_mark", c(7), kAll, Rule::Allowed},
    {Place::Any, "", "listen", c(5), kAll, Rule::Listener},
    {Place::Any, "", "listen_port", c(5), kAll, Rule::Listener},
    {Place::Any, "", "certificate_path", c(1), kAll, Rule::PathList},
    {Place::Any, "", "key_path", c(1, 8), kAll, Rule::Path},
    {Place::Any, "", "client_certificate_path", c(1), k113, Rule::PathList},
    {Place::Any, "", "client_key_path", c(1, 8), k113, Rule::Path},
    {Place::Any, "", "config_path", c(1), kAll, Rule::Path},  // ECH; derp's below
    {Place::Any, "", "kernel_tx", c(4, 7), k113, Rule::Allowed},  // Linux only
    {Place::Any, "", "kernel_rx", c(4, 7), k113, Rule::Allowed},
    {Place::Any, "", "data_directory", c(2), kAll, Rule::WritePath},  // ACME elsewhere than below
    {Place::Any, "", "provider", c(6), kAll, Rule::Allowed},          // ACME, DNS01
    {Place::Any, "", "alternative_http_port", c(5), kAll, Rule::Allowed},
    {Place::Any, "", "alternative_tls_port", c(5), kAll, Rule::Allowed},
    {Place::Any, "", "server_url", c(6), k113, Rule::Allowed},  // acmedns
    {Place::Any, "", "headers", c(9), kAll, Rule::FreeMap},
    {Place::Any, "", "extra_headers", c(9), k113, Rule::FreeMap},
    {Place::Any, "", "predefined", c(9), kFrom112, Rule::FreeMap},
    {Place::Any, "", "servers", c(3, 9), kFrom112, Rule::FreeMap},  // ssm-api; dns.servers below
    {Place::Any, "", "interface_address", c(9), k113, Rule::FreeMap},
    {Place::Any, "", "network_interface_address", c(9), k113, Rule::FreeMap},
    {Place::Any, "", "fallback_for_alpn", c(3, 9), kAll, Rule::RelayMap},
    {Place::Any, "", "handshake_for_server_name", c(3, 9), kAll, Rule::RelayMap},
    {Place::Any, "", "masquerade", c(1, 3, 6), kAll, Rule::Masquerade},
    {Place::Any, "", "plugin_opts", c(1), kAll, Rule::PluginOpts},
    {Place::Any, "", "extra_args", c(4), kAll, Rule::ChildOptions},
    {Place::Any, "", "torrc", c(4, 9), kAll, Rule::ChildOptions},
    // A fixed destination for every connection: the direct inbound's, the
    // direct outbound's (up to 1.12) and a route rule's "route-options"
    // action's.
    {Place::Any, "", "override_address", c(3), kAll, Rule::RelayAddress},
    // SO_REUSEADDR and SO_REUSEPORT on a listener: as root it binds beside
    // or over another program's socket (refused by canonicalize).
    {Place::Any, "", "reuse_addr", c(5), kFrom112, Rule::Listener},

    // log, ntp, certificate, experimental.
    {Place::Root, "", "log", c(2), kAll, Rule::Cleaned},  // "output" removed
    {Place::Root, "", "ntp", c(7), kAll, Rule::Cleaned},  // "write_to_system" forced off
    {Place::Any, "", "certificate_directory_path", c(1), kFrom112, Rule::PathList},
    {Place::Experimental, "", "cache_file", c(1, 2), kAll, Rule::Cleaned},
    {Place::CacheFile, "", "path", c(1, 2), kAll, Rule::WritePath},  // pinned in the run directory
    {Place::ClashAPI, "", "external_controller", c(5), kAll, Rule::Listener},
    {Place::ClashAPI, "", "external_ui", c(1, 2, 3), kAll, Rule::Cleaned},
    {Place::ClashAPI, "", "external_ui_download_url", c(2, 6), kAll, Rule::Cleaned},
    {Place::ClashAPI, "", "external_ui_download_detour", c(6), kAll, Rule::Cleaned},
    {Place::ClashAPI, "", "access_control_allow_origin", c(3), kAll, Rule::Allowed},
    {Place::ClashAPI, "", "access_control_allow_private_network", c(3), kAll, Rule::Allowed},
    {Place::Debug, "", "listen", c(3, 5), kAll, Rule::Listener},
    {Place::V2RayAPI, "", "listen", c(5), kAll, Rule::Listener},

    // dns.servers.
    {Place::DNS, "", "servers", 0, kAll, Rule::Allowed},  // the list of typed servers
    {Place::DNSServer, "", "address", c(5, 6), kAll, Rule::Allowed},  // legacy form: DoH URL, DHCP
    {Place::DNSServer, "https", "path", c(6), kFrom112, Rule::Allowed},  // the URL's path
    {Place::DNSServer, "h3", "path", c(6), kFrom112, Rule::Allowed},
    {Place::DNSServer, "hosts", "path", c(1), kFrom112, Rule::HostsList},
    {Place::DNSServer, "local", "prefer_go", c(1), k113, Rule::Allowed},
    {Place::DNSServer, "dhcp", "interface", c(5), kFrom112, Rule::Allowed},

    // endpoints.
    {Place::Endpoint, "wireguard", "system", c(7), kAll, Rule::Allowed},
    {Place::Endpoint, "wireguard", "name", c(7), kAll, Rule::Allowed},
    {Place::Endpoint, "wireguard", "peers", c(3), kAll, Rule::Listener},
    {Place::Endpoint, "tailscale", "state_directory", c(1, 2), kFrom112, Rule::WritePath},
    {Place::Endpoint, "tailscale", "control_url", c(6), kFrom112, Rule::Allowed},
    {Place::Endpoint, "tailscale", "advertise_routes", c(3), kFrom112, Rule::Listener},
    {Place::Endpoint, "tailscale", "advertise_exit_node", c(3), kFrom112, Rule::Listener},
    {Place::Endpoint, "tailscale", "advertise_tags", c(3), k113, Rule::Listener},
    {Place::Endpoint, "tailscale", "relay_server_port", c(5), k113, Rule::Listener},
    {Place::Endpoint, "tailscale", "relay_server_static_endpoints", c(5), k113, Rule::Listener},
    {Place::Endpoint, "tailscale", "system_interface", c(7), k113, Rule::Allowed},
    {Place::Endpoint, "tailscale", "system_interface_name", c(7), k113, Rule::Allowed},
    {Place::Endpoint, "tailscale", "system_interface_mtu", c(7), k113, Rule::Allowed},

    // inbounds: the TUN's routes and addresses, and the system proxy, are
    // what the product is there to set.
    {Place::Inbound, "tun", "interface_name", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "address", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "inet4_address", c(7), k111, Rule::Allowed},
    {Place::Inbound, "tun", "inet6_address", c(7), k111, Rule::Allowed},
    {Place::Inbound, "tun", "auto_route", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "route_address", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "route_exclude_address", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "route_address_set", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "route_exclude_address_set", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "strict_route", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "auto_redirect", c(7), kAll, Rule::Allowed},  // fails on macOS
    {Place::Inbound, "tun", "platform", c(7), kAll, Rule::Allowed},       // read by no one here
    // Linux and Android only: the routing tables, marks and filters.
    {Place::Inbound, "tun", "inet4_route_address", c(7), k111, Rule::Allowed},
    {Place::Inbound, "tun", "inet6_route_address", c(7), k111, Rule::Allowed},
    {Place::Inbound, "tun", "inet4_route_exclude_address", c(7), k111, Rule::Allowed},
    {Place::Inbound, "tun", "inet6_route_exclude_address", c(7), k111, Rule::Allowed},
    {Place::Inbound, "tun", "auto_redirect_input_mark", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "auto_redirect_output_mark", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "auto_redirect_reset_mark", c(7), k113, Rule::Allowed},
    {Place::Inbound, "tun", "auto_redirect_nfqueue", c(7), k113, Rule::Allowed},
    {Place::Inbound, "tun", "auto_redirect_iproute2_fallback_rule_index", c(7), kFrom112, Rule::Allowed},
    {Place::Inbound, "tun", "iproute2_table_index", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "iproute2_rule_index", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "include_interface", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "exclude_interface", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "include_uid", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "include_uid_range", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "exclude_uid", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "exclude_uid_range", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "include_android_user", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "include_package", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "exclude_package", c(7), kAll, Rule::Allowed},
    {Place::Inbound, "tun", "exclude_mptcp", c(7), k113, Rule::Allowed},
    {Place::Inbound, "redirect", "listen", c(5), kAll, Rule::Listener},
    {Place::Inbound, "tproxy", "network", c(5), kAll, Rule::Allowed},
    {Place::Inbound, "direct", "override_port", c(3), kAll, Rule::Allowed},
    {Place::Inbound, "http", "set_system_proxy", c(4, 7), kAll, Rule::Allowed},
    {Place::Inbound, "mixed", "set_system_proxy", c(4, 7), kAll, Rule::Allowed},
    {Place::Inbound, "trojan", "fallback", c(3), kAll, Rule::Relay},
    {Place::Inbound, "shadowtls", "handshake", c(3), kAll, Rule::Relay},
    {Place::Inbound, "shadowtls", "wildcard_sni", c(3), kFrom112, Rule::WildcardSNI},
    {Place::Inbound, "", "tls", 0, kAll, Rule::Allowed},  // walked as inbound TLS
    {Place::InboundTLS, "", "acme", c(2, 5, 6), kAll, Rule::Allowed},
    {Place::ACME, "", "data_directory", c(2), kAll, Rule::WritePath},  // pinned when empty
    {Place::ACME, "", "domain", c(6), kAll, Rule::Allowed},
    {Place::ACME, "", "email", c(6), kAll, Rule::Allowed},
    {Place::ACME, "", "default_server_name", c(6), kAll, Rule::Allowed},
    {Place::ACME, "", "dns01_challenge", c(6, 7), kAll, Rule::Allowed},  // edits public DNS records
    {Place::InboundTLS, "", "reality", c(6), kAll, Rule::Allowed},
    {Place::Reality, "", "handshake", c(6), kAll, Rule::Relay},
    {Place::Masquerade, "file", "directory", c(1, 3), kAll, Rule::ServedDir},
    {Place::Masquerade, "proxy", "url", c(3, 6), kAll, Rule::Allowed},  // judged by vetOption

    // outbounds.
    {Place::Outbound, "tor", "executable_path", c(4), kAll, Rule::Program},
    {Place::Outbound, "tor", "data_directory", c(2), kAll, Rule::PrivateDir},
    {Place::Outbound, "ssh", "private_key_path", c(1, 8), kAll, Rule::Path},
    {Place::Outbound, "ssh", "user", c(8), kAll, Rule::Allowed},  // the remote server's user
    {Place::Outbound, "http", "path", 0, kAll, Rule::Allowed},    // an HTTP request path
    {Place::Outbound, "urltest", "url", c(6), kAll, Rule::Allowed},
    {Place::Outbound, "wireguard", "system_interface", c(7), kUpTo112, Rule::Allowed},
    {Place::Outbound, "wireguard", "interface_name", c(7), kUpTo112, Rule::Allowed},
    {Place::Transport, "", "path", 0, kAll, Rule::Allowed},  // an HTTP request path or gRPC name

    // route.
    {Place::Route, "", "rule_set", 0, kAll, Rule::Allowed},  // the list of typed rule sets
    {Place::RuleSet, "local", "path", c(1), kAll, Rule::Path},
    {Place::RuleSet, "remote", "url", c(6), kAll, Rule::Allowed},
    {Place::RuleSet, "remote", "download_detour", c(6), kAll, Rule::Allowed},
    {Place::RuleSet, "remote", "update_interval", c(6), kAll, Rule::Allowed},
    {Place::Any, "", "download_url", c(2, 6), k111, Rule::Allowed},  // geoip, geosite
    {Place::Route, "", "geoip", c(1, 2, 6), k111, Rule::Allowed},  // its "path" by the name rule
    {Place::Route, "", "geosite", c(1, 2, 6), k111, Rule::Allowed},
    {Place::Route, "", "find_process", c(1, 8), kAll, Rule::Allowed},
    {Place::Route, "", "default_mark", c(7), kAll, Rule::Allowed},
    {Place::Any, "", "process_path", c(1, 8), kAll, Rule::Allowed},  // matched, never opened

    // services.
    {Place::Service, "derp", "config_path", c(1, 2), kFrom112, Rule::WritePath},
    {Place::Service, "derp", "mesh_psk_file", c(1), kFrom112, Rule::Path},
    {Place::Service, "derp", "verify_client_url", c(6), kFrom112, Rule::Allowed},
    {Place::Service, "derp", "mesh_with", c(6), kFrom112, Rule::Allowed},
    {Place::Service, "derp", "stun", c(5), kFrom112, Rule::Allowed},
    {Place::Service, "derp", "home", c(6), kFrom112, Rule::Allowed},
    {Place::Service, "resolved", "listen", c(5, 7), kFrom112, Rule::Listener},
    {Place::Service, "ssm-api", "cache_path", c(1, 2), kFrom112, Rule::WritePath},
    {Place::Service, "ssm-api", "listen", c(3, 5), kFrom112, Rule::Listener},  // loopback only
    {Place::Service, "ccm", "credential_path", c(1, 2, 8), k113, Rule::Path},  // the type is refused
    {Place::Service, "ocm", "credential_path", c(1, 2, 8), k113, Rule::Path},
    {Place::Service, "ccm", "usages_path", c(1, 2), k113, Rule::WritePath},
    {Place::Service, "ocm", "usages_path", c(1, 2), k113, Rule::WritePath},
};

// Names of the table hashed by length and first and last byte: every member
// of every object is looked up, and most names are told apart by their hash
// alone.
constexpr uint8_t nameHash(std::string_view n) {
  return static_cast<uint8_t>(n.size() * 37 + static_cast<unsigned char>(n.front()) * 7 +
                              static_cast<unsigned char>(n.back()));
}

// A bit for each hash that a row of a place may have; the rows for every
// place are in each place's set.
struct HashSet {
  uint64_t bits[4] = {};
  constexpr void add(uint8_t h) { bits[h >> 6] |= uint64_t{1} << (h & 63); }
  constexpr bool has(uint8_t h) const { return (bits[h >> 6] >> (h & 63)) & 1; }
};

namespace detail {
constexpr size_t kPlaces = static_cast<size_t>(Place::Any) + 1;
constexpr std::array<HashSet, kPlaces> rowHashes() {
  std::array<HashSet, kPlaces> sets{};
  for (const Option& o : kOptions) {
    if (o.place != Place::Any) {
      sets[static_cast<size_t>(o.place)].add(nameHash(o.name));
      continue;
    }
    for (HashSet& set : sets) set.add(nameHash(o.name));
  }
  return sets;
}
inline constexpr std::array<HashSet, kPlaces> kRowHashes = rowHashes();

const Option* findAnywhere(std::string_view name);
}  // namespace detail

// The rows that apply to the members of one object at `place` with "type"
// `type`, place-specific ones first.
class Rows {
 public:
  // Gathers nothing: the rows are looked at only for a name whose hash one
  // of them has, which few have.
  Rows(Place place, std::string_view type)
      : hashes_(&detail::kRowHashes[static_cast<size_t>(place)]), place_(place), type_(type) {}
  // The row for member `name`, or null when the table does not list it.
  const Option* find(std::string_view name) const {
    if (name.empty() || !hashes_->has(nameHash(name))) return nullptr;
    return findListed(name);
  }

 private:
  const Option* findListed(std::string_view name) const;

  const HashSet* hashes_;
  Place place_;
  std::string_view type_;
};

// The row of the shared field groups for `name`, or null.
inline const Option* anywhere(std::string_view name) {
  if (name.empty() || !detail::kRowHashes[static_cast<size_t>(Place::Any)].has(nameHash(name))) return nullptr;
  return detail::findAnywhere(name);
}

// True when a checked kernel version knows `type` at typed place `place`.
bool knownType(Place place, std::string_view type);
// True for the types of kRefusedTypes.
bool refusedType(Place place, std::string_view type);
// True when an entry at `place` may go without "type" (kUntypedPlaces).
bool untypedAllowed(Place place);

// The place of an object or array held by member `name` of an object at
// `parent`, and that of an element of an array at `parent`.
Place memberPlace(Place parent, std::string_view name);
Place elementPlace(Place parent);

}  // namespace ql::config::schema

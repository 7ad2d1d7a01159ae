// The kernel's object kinds, their "type" values and the options of each
// type that touch files, programs, listeners, URLs, system settings or
// users' credentials, with what the vetting does with each.
//
// Kept by hand from the kernel's own option structs and type registry at
// versions 1.11.15, 1.12.24 and 1.13.2. The kernel runs
// as root with whatever a console user sends; a kernel upgrade starts with a
// review of this table against the new version's registry and option
// structs: a new type is refused until it is added here, a new option that
// touches the outside world needs a row, and a type or option the new
// version drops gets its `until`. Rows known to every version from the
// oldest checked one on say nothing of versions, so a new version changes
// only the rows of what it changed. Options that the table does not list
// still pass the name rules (fileKey) as a safety net.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "clients/core/helper/config/kernel_options.h"

namespace ql::config::schema {

// A kernel version, major and minor.
struct Version {
  uint8_t major, minor;
  constexpr bool operator<(Version o) const { return major != o.major ? major < o.major : minor < o.minor; }
};

// The kernel versions that know a type or an option: from `since` on, up
// to but not including `until`. The default is every version the table was
// checked against, and every later one until a review says otherwise.
struct Versions {
  Version since{1, 11};
  Version until{255, 255};
};
constexpr Versions since(uint8_t major, uint8_t minor) { return {.since = {major, minor}}; }
constexpr Versions until(uint8_t major, uint8_t minor) { return {.until = {major, minor}}; }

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

// True for places whose objects carry a "type": those of kTypes.
bool typed(Place p);
// How messages name a typed place: "inbounds", "dns.servers", ...
std::string_view placeName(Place p);

// Where the object or array held by member `name` of an object at `parent`
// stands: the document's places by name. A masquerade is one wherever it
// stands; a free-form map (the shared rows of rule FreeMap) too.
struct Nesting {
  Place parent;
  std::string_view name;
  Place place;
};
inline constexpr Nesting kNestings[] = {
    {Place::Root, opt::kInbounds, Place::Inbounds},
    {Place::Root, opt::kOutbounds, Place::Outbounds},
    {Place::Root, opt::kEndpoints, Place::Endpoints},
    {Place::Root, opt::kServices, Place::Services},
    {Place::Root, opt::kDNS, Place::DNS},
    {Place::Root, opt::kRoute, Place::Route},
    {Place::Root, opt::kExperimental, Place::Experimental},
    {Place::DNS, opt::kServers, Place::DNSServers},
    {Place::Route, opt::kRuleSet, Place::RuleSets},
    {Place::Experimental, opt::kClashAPI, Place::ClashAPI},
    {Place::Experimental, opt::kDebug, Place::Debug},
    {Place::Experimental, opt::kV2RayAPI, Place::V2RayAPI},
    {Place::Experimental, opt::kCacheFile, Place::CacheFile},
    {Place::Inbound, opt::kTLS, Place::InboundTLS},
    {Place::Inbound, opt::kTransport, Place::Transport},
    {Place::Outbound, opt::kTransport, Place::Transport},
    {Place::InboundTLS, opt::kReality, Place::Reality},
    {Place::InboundTLS, opt::kACME, Place::ACME},
    {Place::Service, opt::kTLS, Place::InboundTLS},
    {Place::Any, opt::kMasquerade, Place::Masquerade},
};

// The place of an object or array held by member `name` of an object at
// `parent`, and that of an element of an array at `parent`.
Place memberPlace(Place parent, std::string_view name);
Place elementPlace(Place parent);

struct Type {
  Place place;
  std::string_view name;
  Versions versions = {};
  // Refused by the helper although the kernel knows it.
  bool refused = false;
};
inline constexpr bool kRefused = true;

// Every "type" the checked kernel versions know, per typed place. A DNS
// server or a rule set without "type" is the legacy server form or an
// inline rule set (kUntypedPlaces); every other typed entry needs one. The
// helper refuses the services that read the machine's users' credentials
// (an AI tool's OAuth tokens, from root's keychain or home by default) and
// serve an API with them.
inline constexpr Type kTypes[] = {
    {Place::Inbound, "tun"},          {Place::Inbound, "redirect"},
    {Place::Inbound, "tproxy"},       {Place::Inbound, "direct"},
    {Place::Inbound, "socks"},        {Place::Inbound, "http"},
    {Place::Inbound, "mixed"},        {Place::Inbound, "shadowsocks"},
    {Place::Inbound, "vmess"},        {Place::Inbound, "trojan"},
    {Place::Inbound, "naive"},        {Place::Inbound, "shadowtls"},
    {Place::Inbound, "vless"},        {Place::Inbound, "hysteria"},
    {Place::Inbound, "tuic"},         {Place::Inbound, "hysteria2"},
    {Place::Inbound, "shadowsocksr"},  // a stub: parsed, refuses to start
    {Place::Inbound, "anytls", since(1, 12)},

    {Place::Outbound, "direct"},      {Place::Outbound, "block"},
    {Place::Outbound, "selector"},    {Place::Outbound, "urltest"},
    {Place::Outbound, "socks"},       {Place::Outbound, "http"},
    {Place::Outbound, "shadowsocks"}, {Place::Outbound, "vmess"},
    {Place::Outbound, "trojan"},      {Place::Outbound, "tor"},
    {Place::Outbound, "ssh"},         {Place::Outbound, "shadowtls"},
    {Place::Outbound, "vless"},       {Place::Outbound, "hysteria"},
    {Place::Outbound, "tuic"},        {Place::Outbound, "hysteria2"},
    {Place::Outbound, "wireguard"},     // a stub in 1.13
    {Place::Outbound, "shadowsocksr"},  // a stub
    {Place::Outbound, "dns", until(1, 13)},
    {Place::Outbound, "anytls", since(1, 12)},
    {Place::Outbound, "naive", since(1, 13)},

    {Place::Endpoint, "wireguard"},
    {Place::Endpoint, "tailscale", since(1, 12)},

    // The typed servers; 1.11 knows only the legacy form, without "type".
    {Place::DNSServer, "legacy", since(1, 12)},   {Place::DNSServer, "tcp", since(1, 12)},
    {Place::DNSServer, "udp", since(1, 12)},      {Place::DNSServer, "tls", since(1, 12)},
    {Place::DNSServer, "https", since(1, 12)},    {Place::DNSServer, "hosts", since(1, 12)},
    {Place::DNSServer, "local", since(1, 12)},    {Place::DNSServer, "fakeip", since(1, 12)},
    {Place::DNSServer, "resolved", since(1, 12)}, {Place::DNSServer, "quic", since(1, 12)},
    {Place::DNSServer, "h3", since(1, 12)},       {Place::DNSServer, "dhcp", since(1, 12)},
    {Place::DNSServer, "tailscale", since(1, 12)},

    {Place::Service, "resolved", since(1, 12)},
    {Place::Service, "ssm-api", since(1, 12)},
    {Place::Service, "derp", since(1, 12)},
    {Place::Service, "oom-killer", since(1, 13)},
    {Place::Service, "ccm", since(1, 13), kRefused},
    {Place::Service, "ocm", since(1, 13), kRefused},

    {Place::RuleSet, "inline"},  {Place::RuleSet, "local"},  {Place::RuleSet, "remote"},

    {Place::Transport, "http"},  {Place::Transport, "ws"},  {Place::Transport, "quic"},
    {Place::Transport, "grpc"},  {Place::Transport, "httpupgrade"},

    {Place::Masquerade, "file"},  {Place::Masquerade, "proxy"},  {Place::Masquerade, "string"},
};

// Typed places where an entry without "type" is a form the kernel knows.
inline constexpr Place kUntypedPlaces[] = {Place::DNSServer, Place::RuleSet};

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
  Rule rule;
  Versions versions = {};
};

constexpr uint16_t c(int a, int b = 0, int d = 0) {  // classes a, b and d
  return static_cast<uint16_t>((1u << a) | (b ? 1u << b : 0u) | (d ? 1u << d : 0u));
}

// Every option of classes 1 to 8 (and the free-form maps, class 9).
inline constexpr Option kOptions[] = {
    // Shared field groups: dial, listen, inbound and outbound TLS, ACME, ECH.
    {Place::Any, "", "protect_path", c(1, 4), Rule::Path},
    {Place::Any, "", "netns", c(1), Rule::Netns, since(1, 12)},
    {Place::Any, "", "routing_mark", c(7), Rule::Allowed},
    {Place::Any, "", opt::kListen, c(5), Rule::Listener},
    {Place::Any, "", "listen_port", c(5), Rule::Listener},
    {Place::Any, "", "certificate_path", c(1), Rule::PathList},
    {Place::Any, "", "key_path", c(1, 8), Rule::Path},
    {Place::Any, "", "client_certificate_path", c(1), Rule::PathList, since(1, 13)},
    {Place::Any, "", "client_key_path", c(1, 8), Rule::Path, since(1, 13)},
    {Place::Any, "", "config_path", c(1), Rule::Path},  // ECH; derp's below
    {Place::Any, "", "kernel_tx", c(4, 7), Rule::Allowed, since(1, 13)},  // Linux only
    {Place::Any, "", "kernel_rx", c(4, 7), Rule::Allowed, since(1, 13)},
    {Place::Any, "", opt::kDataDirectory, c(2), Rule::WritePath},  // ACME elsewhere than below
    {Place::Any, "", "provider", c(6), Rule::Allowed},          // ACME, DNS01
    {Place::Any, "", "alternative_http_port", c(5), Rule::Allowed},
    {Place::Any, "", "alternative_tls_port", c(5), Rule::Allowed},
    {Place::Any, "", "server_url", c(6), Rule::Allowed, since(1, 13)},  // acmedns
    {Place::Any, "", "headers", c(9), Rule::FreeMap},
    {Place::Any, "", "extra_headers", c(9), Rule::FreeMap, since(1, 13)},
    {Place::Any, "", "predefined", c(9), Rule::FreeMap, since(1, 12)},
    {Place::Any, "", opt::kServers, c(3, 9), Rule::FreeMap, since(1, 12)},  // ssm-api; dns.servers below
    {Place::Any, "", "interface_address", c(9), Rule::FreeMap, since(1, 13)},
    {Place::Any, "", "network_interface_address", c(9), Rule::FreeMap, since(1, 13)},
    {Place::Any, "", "fallback_for_alpn", c(3, 9), Rule::RelayMap},
    {Place::Any, "", "handshake_for_server_name", c(3, 9), Rule::RelayMap},
    {Place::Any, "", opt::kMasquerade, c(1, 3, 6), Rule::Masquerade},
    {Place::Any, "", opt::kPluginOpts, c(1), Rule::PluginOpts},
    {Place::Any, "", opt::kExtraArgs, c(4), Rule::ChildOptions},
    {Place::Any, "", opt::kTorrc, c(4, 9), Rule::ChildOptions},
    // A fixed destination for every connection: the direct inbound's, the
    // direct outbound's (up to 1.12) and a route rule's "route-options"
    // action's.
    {Place::Any, "", "override_address", c(3), Rule::RelayAddress},
    // SO_REUSEADDR and SO_REUSEPORT on a listener: as root it binds beside
    // or over another program's socket (refused by canonicalize).
    {Place::Any, "", opt::kReuseAddr, c(5), Rule::Listener, since(1, 12)},

    // log, ntp, certificate, experimental.
    {Place::Root, "", opt::kLog, c(2), Rule::Cleaned},  // "output" removed
    {Place::Root, "", opt::kNTP, c(7), Rule::Cleaned},  // "write_to_system" forced off
    {Place::Any, "", "certificate_directory_path", c(1), Rule::PathList, since(1, 12)},
    {Place::Experimental, "", opt::kCacheFile, c(1, 2), Rule::Cleaned},
    {Place::CacheFile, "", opt::kPath, c(1, 2), Rule::WritePath},  // pinned in the run directory
    {Place::ClashAPI, "", opt::kExternalController, c(5), Rule::Listener},
    {Place::ClashAPI, "", opt::kExternalUI, c(1, 2, 3), Rule::Cleaned},
    {Place::ClashAPI, "", opt::kExternalUIDownloadURL, c(2, 6), Rule::Cleaned},
    {Place::ClashAPI, "", opt::kExternalUIDownloadDetour, c(6), Rule::Cleaned},
    {Place::ClashAPI, "", "access_control_allow_origin", c(3), Rule::Allowed},
    {Place::ClashAPI, "", "access_control_allow_private_network", c(3), Rule::Allowed},
    {Place::Debug, "", opt::kListen, c(3, 5), Rule::Listener},
    {Place::V2RayAPI, "", opt::kListen, c(5), Rule::Listener},

    // dns.servers.
    {Place::DNS, "", opt::kServers, 0, Rule::Allowed},  // the list of typed servers
    {Place::DNSServer, "", "address", c(5, 6), Rule::Allowed},  // legacy form: DoH URL, DHCP
    {Place::DNSServer, "https", opt::kPath, c(6), Rule::Allowed, since(1, 12)},  // the URL's path
    {Place::DNSServer, "h3", opt::kPath, c(6), Rule::Allowed, since(1, 12)},
    {Place::DNSServer, "hosts", opt::kPath, c(1), Rule::HostsList, since(1, 12)},
    {Place::DNSServer, "local", "prefer_go", c(1), Rule::Allowed, since(1, 13)},
    {Place::DNSServer, "dhcp", "interface", c(5), Rule::Allowed, since(1, 12)},

    // endpoints.
    {Place::Endpoint, "wireguard", "system", c(7), Rule::Allowed},
    {Place::Endpoint, "wireguard", "name", c(7), Rule::Allowed},
    {Place::Endpoint, "wireguard", "peers", c(3), Rule::Listener},
    {Place::Endpoint, "tailscale", "state_directory", c(1, 2), Rule::WritePath, since(1, 12)},
    {Place::Endpoint, "tailscale", "control_url", c(6), Rule::Allowed, since(1, 12)},
    {Place::Endpoint, "tailscale", "advertise_routes", c(3), Rule::Listener, since(1, 12)},
    {Place::Endpoint, "tailscale", "advertise_exit_node", c(3), Rule::Listener, since(1, 12)},
    {Place::Endpoint, "tailscale", "advertise_tags", c(3), Rule::Listener, since(1, 13)},
    {Place::Endpoint, "tailscale", "relay_server_port", c(5), Rule::Listener, since(1, 13)},
    {Place::Endpoint, "tailscale", "relay_server_static_endpoints", c(5), Rule::Listener, since(1, 13)},
    {Place::Endpoint, "tailscale", "system_interface", c(7), Rule::Allowed, since(1, 13)},
    {Place::Endpoint, "tailscale", "system_interface_name", c(7), Rule::Allowed, since(1, 13)},
    {Place::Endpoint, "tailscale", "system_interface_mtu", c(7), Rule::Allowed, since(1, 13)},

    // inbounds: the TUN's routes and addresses, and the system proxy, are
    // what the product is there to set.
    {Place::Inbound, opt::kTun, "interface_name", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "address", c(7), Rule::Allowed},
    // The legacy addresses: 1.11 stops at start on them unless its
    // environment enables the deprecated form (ENABLE_DEPRECATED_TUN_ADDRESS_X),
    // which the kernel's fixed environment never does.
    {Place::Inbound, opt::kTun, "inet4_address", c(7), Rule::Allowed, until(1, 12)},
    {Place::Inbound, opt::kTun, "inet6_address", c(7), Rule::Allowed, until(1, 12)},
    {Place::Inbound, opt::kTun, "auto_route", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "route_address", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "route_exclude_address", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "route_address_set", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "route_exclude_address_set", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "strict_route", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "auto_redirect", c(7), Rule::Allowed},  // fails on macOS
    {Place::Inbound, opt::kTun, "platform", c(7), Rule::Allowed},       // read by no one here
    // Linux and Android only: the routing tables, marks and filters.
    {Place::Inbound, opt::kTun, "inet4_route_address", c(7), Rule::Allowed, until(1, 12)},
    {Place::Inbound, opt::kTun, "inet6_route_address", c(7), Rule::Allowed, until(1, 12)},
    {Place::Inbound, opt::kTun, "inet4_route_exclude_address", c(7), Rule::Allowed, until(1, 12)},
    {Place::Inbound, opt::kTun, "inet6_route_exclude_address", c(7), Rule::Allowed, until(1, 12)},
    {Place::Inbound, opt::kTun, "auto_redirect_input_mark", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "auto_redirect_output_mark", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "auto_redirect_reset_mark", c(7), Rule::Allowed, since(1, 13)},
    {Place::Inbound, opt::kTun, "auto_redirect_nfqueue", c(7), Rule::Allowed, since(1, 13)},
    {Place::Inbound, opt::kTun, "auto_redirect_iproute2_fallback_rule_index", c(7), Rule::Allowed, since(1, 12)},
    {Place::Inbound, opt::kTun, "iproute2_table_index", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "iproute2_rule_index", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "include_interface", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "exclude_interface", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "include_uid", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "include_uid_range", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "exclude_uid", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "exclude_uid_range", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "include_android_user", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "include_package", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "exclude_package", c(7), Rule::Allowed},
    {Place::Inbound, opt::kTun, "exclude_mptcp", c(7), Rule::Allowed, since(1, 13)},
    {Place::Inbound, "redirect", opt::kListen, c(5), Rule::Listener},
    {Place::Inbound, "tproxy", "network", c(5), Rule::Allowed},
    {Place::Inbound, "direct", "override_port", c(3), Rule::Allowed},
    {Place::Inbound, "http", "set_system_proxy", c(4, 7), Rule::Allowed},
    {Place::Inbound, "mixed", "set_system_proxy", c(4, 7), Rule::Allowed},
    {Place::Inbound, "trojan", "fallback", c(3), Rule::Relay},
    {Place::Inbound, "shadowtls", "handshake", c(3), Rule::Relay},
    {Place::Inbound, "shadowtls", opt::kWildcardSNI, c(3), Rule::WildcardSNI, since(1, 12)},
    {Place::Inbound, "", opt::kTLS, 0, Rule::Allowed},  // walked as inbound TLS
    {Place::InboundTLS, "", opt::kACME, c(2, 5, 6), Rule::Allowed},
    {Place::ACME, "", opt::kDataDirectory, c(2), Rule::WritePath},  // pinned when empty
    {Place::ACME, "", "domain", c(6), Rule::Allowed},
    {Place::ACME, "", "email", c(6), Rule::Allowed},
    {Place::ACME, "", "default_server_name", c(6), Rule::Allowed},
    {Place::ACME, "", "dns01_challenge", c(6, 7), Rule::Allowed},  // edits public DNS records
    {Place::InboundTLS, "", opt::kReality, c(6), Rule::Allowed},
    {Place::Reality, "", "handshake", c(6), Rule::Relay},
    {Place::Masquerade, opt::kMasqueradeFile, opt::kDirectory, c(1, 3), Rule::ServedDir},
    {Place::Masquerade, opt::kMasqueradeProxy, opt::kURL, c(3, 6), Rule::Allowed},  // judged by vetOption

    // outbounds.
    {Place::Outbound, "tor", "executable_path", c(4), Rule::Program},
    {Place::Outbound, "tor", opt::kDataDirectory, c(2), Rule::PrivateDir},
    {Place::Outbound, "ssh", "private_key_path", c(1, 8), Rule::Path},
    {Place::Outbound, "ssh", "user", c(8), Rule::Allowed},  // the remote server's user
    {Place::Outbound, "http", opt::kPath, 0, Rule::Allowed},    // an HTTP request path
    {Place::Outbound, "urltest", opt::kURL, c(6), Rule::Allowed},
    {Place::Outbound, "wireguard", "system_interface", c(7), Rule::Allowed, until(1, 13)},
    {Place::Outbound, "wireguard", "interface_name", c(7), Rule::Allowed, until(1, 13)},
    {Place::Transport, "", opt::kPath, 0, Rule::Allowed},  // an HTTP request path or gRPC name

    // route.
    {Place::Route, "", opt::kRuleSet, 0, Rule::Allowed},  // the list of typed rule sets
    {Place::RuleSet, "local", opt::kPath, c(1), Rule::Path},
    {Place::RuleSet, "remote", opt::kURL, c(6), Rule::Allowed},
    {Place::RuleSet, "remote", "download_detour", c(6), Rule::Allowed},
    {Place::RuleSet, "remote", "update_interval", c(6), Rule::Allowed},
    {Place::Any, "", "download_url", c(2, 6), Rule::Allowed, until(1, 12)},  // geoip, geosite
    {Place::Route, "", "geoip", c(1, 2, 6), Rule::Allowed, until(1, 12)},  // its "path" by the name rule
    {Place::Route, "", "geosite", c(1, 2, 6), Rule::Allowed, until(1, 12)},
    {Place::Route, "", "find_process", c(1, 8), Rule::Allowed},
    {Place::Route, "", "default_mark", c(7), Rule::Allowed},
    {Place::Any, "", "process_path", c(1, 8), Rule::Allowed},  // matched, never opened

    // services.
    {Place::Service, "derp", "config_path", c(1, 2), Rule::WritePath, since(1, 12)},
    {Place::Service, "derp", "mesh_psk_file", c(1), Rule::Path, since(1, 12)},
    {Place::Service, "derp", "verify_client_url", c(6), Rule::Allowed, since(1, 12)},
    {Place::Service, "derp", "mesh_with", c(6), Rule::Allowed, since(1, 12)},
    {Place::Service, "derp", "stun", c(5), Rule::Allowed, since(1, 12)},
    {Place::Service, "derp", "home", c(6), Rule::Allowed, since(1, 12)},
    {Place::Service, "resolved", opt::kListen, c(5, 7), Rule::Listener, since(1, 12)},
    {Place::Service, "ssm-api", "cache_path", c(1, 2), Rule::WritePath, since(1, 12)},
    {Place::Service, "ssm-api", opt::kListen, c(3, 5), Rule::Listener, since(1, 12)},  // loopback only
    {Place::Service, "ccm", "credential_path", c(1, 2, 8), Rule::Path, since(1, 13)},  // the type is refused
    {Place::Service, "ocm", "credential_path", c(1, 2, 8), Rule::Path, since(1, 13)},
    {Place::Service, "ccm", "usages_path", c(1, 2), Rule::WritePath, since(1, 13)},
    {Place::Service, "ocm", "usages_path", c(1, 2), Rule::WritePath, since(1, 13)},
};

namespace detail {
// The hash of a name by its length and first and last byte. Every member of
// every object is looked up, and most names are no row's: a bit per hash
// turns nearly all of them away before the index is searched. Without it
// the vetting takes a third longer (bench/vet.md).
constexpr uint8_t nameHash(std::string_view n) {
  return static_cast<uint8_t>(n.size() * 37 + static_cast<unsigned char>(n.front()) * 7 +
                              static_cast<unsigned char>(n.back()));
}
struct HashSet {
  uint64_t bits[4] = {};
  constexpr void add(uint8_t h) { bits[h >> 6] |= uint64_t{1} << (h & 63); }
  constexpr bool has(uint8_t h) const { return (bits[h >> 6] >> (h & 63)) & 1; }
};
constexpr size_t kPlaces = static_cast<size_t>(Place::Any) + 1;
// Per place, the hashes of its rows' names and the shared rows'.
inline constexpr std::array<HashSet, kPlaces> kRowHashes = [] {
  std::array<HashSet, kPlaces> sets{};
  for (const Option& o : kOptions) {
    if (o.place != Place::Any) {
      sets[static_cast<size_t>(o.place)].add(nameHash(o.name));
      continue;
    }
    for (HashSet& set : sets) set.add(nameHash(o.name));
  }
  return sets;
}();
inline bool mayBeRow(Place place, std::string_view name) {
  return !name.empty() && kRowHashes[static_cast<size_t>(place)].has(nameHash(name));
}
const Option* findRow(Place place, std::string_view type, std::string_view name);
}  // namespace detail

// The rows that apply to the members of one object at `place` with "type"
// `type`: the row of the place for that type or every type, else the
// shared one.
class Rows {
 public:
  Rows(Place place, std::string_view type) : place_(place), type_(type) {}
  // The row for member `name`, or null when the table does not list it.
  const Option* find(std::string_view name) const {
    return detail::mayBeRow(place_, name) ? detail::findRow(place_, type_, name) : nullptr;
  }

 private:
  Place place_;
  std::string_view type_;
};

// The row of the shared field groups for `name`, or null.
inline const Option* anywhere(std::string_view name) { return Rows(Place::Any, "").find(name); }

// The row of `type` at typed place `place`, or null when no checked kernel
// version knows it there.
const Type* findType(Place place, std::string_view type);
// True when a checked kernel version knows `type` at typed place `place`.
bool knownType(Place place, std::string_view type);
// True for the types the helper refuses (Type::refused).
bool refusedType(Place place, std::string_view type);
// True when an entry at `place` may go without "type" (kUntypedPlaces).
bool untypedAllowed(Place place);

// True when option `name` holds a program the kernel runs (rule Program,
// wherever its row stands), or arguments and options handed to one (rule
// ChildOptions).
bool programOption(std::string_view name);
bool childProgramOption(std::string_view name);

// True for a service type whose "listen" serves a management API, with
// authentication optional or absent: those whose listen row is of class 3
// (ssm-api manages users and traffic), and "api", the remote-control
// service that follows clash_api, listed ahead of time: no checked version
// knows it.
bool managementService(std::string_view type);

}  // namespace ql::config::schema

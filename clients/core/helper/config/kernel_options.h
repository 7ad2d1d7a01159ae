// The kernel's option names that the vetting names in more than one place:
// the option table's rows (kernel_schema.h), the places of the document
// (memberPlace) and the rules that look an option up by its exact spelling,
// which is safe because every name has been spelt as the kernel's option
// before (canonical.h). A name that only its row gives is spelt there.
//
// Checked against the kernel's documented options of versions 1.11, 1.12
// and 1.13.
#pragma once

#include <string_view>

namespace ql::config::opt {

// The document's places: objects and lists whose members the table's rows
// are placed in.
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kNTP = "ntp";
inline constexpr std::string_view kDNS = "dns";
inline constexpr std::string_view kRoute = "route";
inline constexpr std::string_view kExperimental = "experimental";
inline constexpr std::string_view kInbounds = "inbounds";
inline constexpr std::string_view kOutbounds = "outbounds";
inline constexpr std::string_view kEndpoints = "endpoints";
inline constexpr std::string_view kServices = "services";  // since 1.12
inline constexpr std::string_view kServers = "servers";    // dns.servers; ssm-api's map
inline constexpr std::string_view kRuleSet = "rule_set";
inline constexpr std::string_view kClashAPI = "clash_api";
inline constexpr std::string_view kDebug = "debug";         // pprof and friends, no authentication
inline constexpr std::string_view kV2RayAPI = "v2ray_api";  // statistics, no authentication
inline constexpr std::string_view kCacheFile = "cache_file";
inline constexpr std::string_view kTLS = "tls";
inline constexpr std::string_view kACME = "acme";
inline constexpr std::string_view kReality = "reality";
inline constexpr std::string_view kTransport = "transport";
// The hysteria2 inbound's answer to clients that fail authentication: a URL
// text (file:, http:, https:) or an object of type "file" (directory),
// "proxy" (url) or "string".
inline constexpr std::string_view kMasquerade = "masquerade";

// Options that a rule or the sanitiser names.
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kTag = "tag";
inline constexpr std::string_view kOutput = "output";
inline constexpr std::string_view kLevel = "level";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kWriteToSystem = "write_to_system";  // sets the machine's clock
inline constexpr std::string_view kExternalController = "external_controller";
inline constexpr std::string_view kSecret = "secret";
inline constexpr std::string_view kExternalUI = "external_ui";
inline constexpr std::string_view kExternalUIDownloadURL = "external_ui_download_url";
inline constexpr std::string_view kExternalUIDownloadDetour = "external_ui_download_detour";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kDirectory = "directory";
inline constexpr std::string_view kListen = "listen";
inline constexpr std::string_view kServer = "server";
inline constexpr std::string_view kURL = "url";
// Without it ACME keeps its account and certificates under root's home.
inline constexpr std::string_view kDataDirectory = "data_directory";
// SO_REUSEADDR and SO_REUSEPORT on a listener.
inline constexpr std::string_view kReuseAddr = "reuse_addr";
// Shadowsocks plugin options, "name=value;..." with backslash escapes.
inline constexpr std::string_view kPluginOpts = "plugin_opts";
// Arguments and option maps handed to a child program (tor).
inline constexpr std::string_view kExtraArgs = "extra_args";
inline constexpr std::string_view kTorrc = "torrc";
inline constexpr std::string_view kWildcardSNI = "wildcard_sni";

// "type" values that a rule names.
inline constexpr std::string_view kTun = "tun";
inline constexpr std::string_view kMasqueradeFile = "file";
inline constexpr std::string_view kMasqueradeProxy = "proxy";

// Objects of these types hold an HTTP request path in "path", not a file.
inline constexpr std::string_view kURLPathTypes[] = {"http", "ws", "httpupgrade", "https", "h3"};

// Plugin options that name a file the kernel reads (v2ray-plugin).
inline constexpr std::string_view kPluginFileOptions[] = {"cert"};

}  // namespace ql::config::opt

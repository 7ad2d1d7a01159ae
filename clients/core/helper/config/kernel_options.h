// The kernel's option names and type values that the vetting relies on.
//
// Checked against the kernel's documented options of versions 1.11, 1.12
// and 1.13. Which types exist and what each type's options do is the table
// in kernel_schema.h; this file holds the names that the sanitiser looks up
// by their exact spelling, which is safe because every name has been spelt
// as the kernel's option before (canonical.h).
#pragma once

#include <string_view>

namespace ql::config::opt {

// Document places.
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kOutput = "output";
inline constexpr std::string_view kLevel = "level";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kExperimental = "experimental";
inline constexpr std::string_view kClashAPI = "clash_api";
inline constexpr std::string_view kExternalUI = "external_ui";
inline constexpr std::string_view kExternalUIDownloadURL = "external_ui_download_url";
inline constexpr std::string_view kExternalUIDownloadDetour = "external_ui_download_detour";
inline constexpr std::string_view kExternalController = "external_controller";
inline constexpr std::string_view kCacheFile = "cache_file";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kDebug = "debug";          // pprof and friends, no authentication
inline constexpr std::string_view kV2RayAPI = "v2ray_api";   // statistics, no authentication
inline constexpr std::string_view kListen = "listen";
inline constexpr std::string_view kNTP = "ntp";
inline constexpr std::string_view kWriteToSystem = "write_to_system";  // sets the machine's clock
inline constexpr std::string_view kInbounds = "inbounds";
inline constexpr std::string_view kServices = "services";  // since 1.12
inline constexpr std::string_view kTLS = "tls";
inline constexpr std::string_view kACME = "acme";
// Without it ACME keeps its account and certificates under root's home.
inline constexpr std::string_view kDataDirectory = "data_directory";
inline constexpr std::string_view kType = "type";
// The hysteria2 inbound's answer to clients that fail authentication: a URL
// text (file:, http:, https:) or an object of type "file" (directory),
// "proxy" (url) or "string".
inline constexpr std::string_view kMasquerade = "masquerade";
inline constexpr std::string_view kURL = "url";
inline constexpr std::string_view kMasqueradeProxy = "proxy";
// Shadowsocks plugin options, "name=value;..." with backslash escapes.
inline constexpr std::string_view kPluginOpts = "plugin_opts";
// Route and DNS rules list programs here to match a connection's process;
// the kernel never opens them, and per-application rules name programs
// anywhere on the system (/Applications/...), so they are not confined.
inline constexpr std::string_view kProcessPath = "process_path";
inline constexpr std::string_view kExecutablePath = "executable_path";
inline constexpr std::string_view kExtraArgs = "extra_args";
inline constexpr std::string_view kTorrc = "torrc";

// Objects of these types hold an HTTP request path in "path", not a file.
inline constexpr std::string_view kURLPathTypes[] = {"http", "ws", "httpupgrade", "https", "h3"};

// File keys whose value the kernel runs (the tor outbound's tor program). A
// name without "/" would be looked up in PATH.
inline constexpr std::string_view kExecutableKeys[] = {kExecutablePath};

// Arguments and option maps handed to a child program (tor): its options
// write files, open listeners and run programs, and it reads their names
// without regard to case, so no rule on them could hold.
inline constexpr std::string_view kChildProgramOptions[] = {kExtraArgs, kTorrc};

// Plugin options that name a file the kernel reads (v2ray-plugin).
inline constexpr std::string_view kPluginFileOptions[] = {"cert"};

// Services whose "listen" serves a management API, with authentication
// optional or absent: ssm-api (1.12) manages users and traffic; api (the
// remote-control service that follows clash_api) is listed ahead of time.
inline constexpr std::string_view kManagementServiceTypes[] = {"ssm-api", "api"};

}  // namespace ql::config::opt

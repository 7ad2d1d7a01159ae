#include "clients/core/helper/sysdns/networksetup.h"

#include "common/ipaddr.h"
#include "common/unicode.h"

namespace ql {
namespace {

constexpr std::string_view kNetworksetup = "/usr/sbin/networksetup";
constexpr std::string_view kNoServers = "There aren't any DNS Servers set on ";

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(s.substr(start, nl - start));
  }
  lines.push_back(s.substr(start));
  return lines;
}

// "networksetup SUBJECT: REASON OUTPUT", the one form of every failure of
// a tool that ran to its end, the blank kept when it printed nothing.
Error toolError(std::string_view subject, std::string_view reason, std::string_view output) {
  return Error{"networksetup " + std::string(subject) + ": " + std::string(reason) + " " +
               std::string(trimSpace(output))};
}

// "networksetup SUBJECT: REASON" for a tool that never finished (no answer
// in time, could not be started): it has no output to show.
Error unfinished(std::string_view subject, std::string_view reason) {
  return Error{"networksetup " + std::string(subject) + ": " + std::string(reason)};
}

// Runs networksetup to its end; a tool that cannot be started or exits
// non-zero is a failure about `subject`.
Result<std::string> networksetupOutput(Runner& runner, std::vector<std::string> args,
                                       std::string_view subject, Capture capture) {
  args.insert(args.begin(), std::string(kNetworksetup));
  Result<RunOutput> r = runner.run(args, {}, capture);
  if (!r.ok()) return unfinished(subject, r.message());
  if (!r->success()) return toolError(subject, describeExit(r->status), r->out);
  return std::move(r->out);
}

}  // namespace

Result<std::vector<std::string>> networkServices(Runner& runner) {
  // Standard output only: a warning on standard error must not become a
  // service name.
  Result<std::string> out = networksetupOutput(runner, {"-listallnetworkservices"},
                                               "-listallnetworkservices", Capture::Stdout);
  if (!out.ok()) return out.error();
  std::vector<std::string_view> lines = splitLines(*out);
  std::vector<std::string> services;
  // The first line is the tool's note about the asterisk, whatever it says.
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view name = trimSpace(lines[i]);
    if (name.empty() || name[0] == '*') continue;
    services.emplace_back(name);
  }
  return services;
}

Result<std::vector<std::string>> serviceDNS(Runner& runner, std::string_view service) {
  // Both streams: an error text the tool prints with exit status 0 must
  // fail the read wherever it went, not vanish and leave "no servers".
  Result<std::string> out = networksetupOutput(runner, {"-getdnsservers", std::string(service)},
                                               service, Capture::Combined);
  if (!out.ok()) return out.error();
  return parseServiceDNS(service, *out);
}

Result<std::vector<std::string>> parseServiceDNS(std::string_view service,
                                                 std::string_view output) {
  std::string_view text = trimSpace(output);
  // A read taken as "no servers" is saved as the user's setting and later
  // written back as Empty: only the tool's own sentence may mean that.
  if (text.substr(0, kNoServers.size()) == kNoServers && text.find('\n') == std::string_view::npos) {
    return std::vector<std::string>{};
  }
  std::vector<std::string> servers;
  for (std::string_view line : splitLines(text)) {
    line = trimSpace(line);
    if (line.empty()) continue;
    if (!parseIP(line)) return toolError(service, "unexpected output", output);
    servers.emplace_back(line);
  }
  if (servers.empty()) return toolError(service, "unexpected output", output);
  return servers;
}

Status setServiceDNS(Runner& runner, std::string_view service,
                     const std::vector<std::string>& servers) {
  std::vector<std::string> argv{std::string(kNetworksetup), "-setdnsservers", std::string(service)};
  if (servers.empty()) {
    argv.emplace_back("Empty");
  } else {
    argv.insert(argv.end(), servers.begin(), servers.end());
  }
  Result<RunOutput> r = runner.run(argv, {}, Capture::Combined);
  if (r.ok() && r->success()) return {};
  if (!r.ok()) return unfinished(service, r.message());
  return toolError(service, describeExit(r->status), r->out);
}

}  // namespace ql

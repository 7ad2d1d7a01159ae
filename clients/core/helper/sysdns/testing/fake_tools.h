// Test fixtures for the system DNS units and the helper over them (never
// part of ql_sysdns): a fake Runner that plays networksetup and scutil from
// canned text in the real tools' formats and records every call, and a
// temporary run directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fileutil.h"
#include "common/process.h"
#include "common/testing/temp_dir.h"

namespace ql::sysdnstest {

inline RunOutput exited(int code, std::string out = {}) {
  RunOutput r;
  r.status = (code & 0xff) << 8;  // a wait status for a normal exit
  r.out = std::move(out);
  return r;
}

inline const char* kNoSuchKey = "  No such key\n";

// The primary service of the Macs the tests play, "Wi-Fi".
inline constexpr const char* kWifiId = "8F1A2B3C-0000-4000-8000-00000000000A";

// One array member of a dictionary as scutil's "show" prints it.
inline std::string scutilArrayText(const char* key, const std::vector<std::string>& items) {
  std::string s = "  " + std::string(key) + " : <array> {\n";
  for (size_t i = 0; i < items.size(); i++) {
    s += "    " + std::to_string(i) + " : " + items[i] + "\n";
  }
  return s + "  }\n";
}

class FakeTools : public Runner {
 public:
  struct Call {
    std::vector<std::string> argv;
    std::string input;
    Capture capture;
  };

  // scutil: store key -> what the tool prints for "show KEY"; missing keys
  // print the indented "No such key".
  std::map<std::string, std::string> scutilKeys;
  // When set, scutil prints exactly this instead.
  std::optional<std::string> scutilRaw;
  int scutilExit = 0;
  // networksetup: arguments (without the program) -> result. Unlisted
  // "-setdnsservers" calls succeed silently; other unlisted calls fail.
  std::map<std::vector<std::string>, RunOutput> networksetup;
  // Programs that cannot be started.
  std::set<std::string> missing;

  std::vector<Call> calls;

  Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view input,
                        Capture capture) override {
    calls.push_back(Call{argv, std::string(input), capture});
    if (missing.count(argv.at(0))) {
      return Error{"fork/exec " + argv[0] + ": no such file or directory"};
    }
    if (argv[0] == "/usr/sbin/scutil") return runScutil(argv, input);
    if (argv[0] == "/usr/sbin/networksetup") return runNetworksetup(argv);
    ADD_FAILURE() << "unexpected program " << argv[0];
    return exited(127);
  }

  // The argument vectors (program left out) of every networksetup call.
  std::vector<std::vector<std::string>> networksetupCalls() const {
    std::vector<std::vector<std::string>> out;
    for (const Call& c : calls) {
      if (c.argv[0] == "/usr/sbin/networksetup") out.emplace_back(c.argv.begin() + 1, c.argv.end());
    }
    return out;
  }
  int count(const std::string& program) const {
    int n = 0;
    for (const Call& c : calls) n += c.argv[0] == program;
    return n;
  }

  // The store's keys as scutil shows them, for a Mac whose primary service
  // is `primary` behind `router` ("" leaves either out).
  void setGlobal(const std::string& primary, const std::string& router) {
    std::string body = "<dictionary> {\n  PrimaryInterface : en0\n";
    if (!primary.empty()) body += "  PrimaryService : " + primary + "\n";
    if (!router.empty()) body += "  Router : " + router + "\n";
    scutilKeys["State:/Network/Global/IPv4"] = body + "}\n";
  }
  // The network services' identifiers in the system's order.
  void setOrder(const std::vector<std::string>& ids) {
    scutilKeys["Setup:/Network/Global/IPv4"] = "<dictionary> {\n" + scutilArrayText("ServiceOrder", ids) + "}\n";
  }
  // Service `id`, named `name` and configured by DHCP.
  void setService(const std::string& id, const std::string& name) {
    scutilKeys["Setup:/Network/Service/" + id] =
        "<dictionary> {\n  IPv4 : <dictionary> {\n    ConfigMethod : DHCP\n  }\n  UserDefinedName : " + name +
        "\n}\n";
  }
  // What the system resolves service `id` with.
  void setResolvers(const std::string& id, const std::vector<std::string>& servers) {
    scutilKeys["State:/Network/Service/" + id + "/DNS"] =
        "<dictionary> {\n" + scutilArrayText("ServerAddresses", servers) + "}\n";
  }
  // Service `id`'s manual DNS setting as the store holds it, the very key
  // networksetup writes; none when `servers` is empty.
  void setManual(const std::string& id, const std::vector<std::string>& servers) {
    std::string key = "Setup:/Network/Service/" + id + "/DNS";
    if (servers.empty()) {
      scutilKeys.erase(key);
    } else {
      scutilKeys[key] = "<dictionary> {\n" + scutilArrayText("ServerAddresses", servers) + "}\n";
    }
  }

  // Canned answers in networksetup's own words.
  void listServices(const std::vector<std::string>& lines) {
    std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
    for (const std::string& l : lines) out += l + "\n";
    networksetup[{"-listallnetworkservices"}] = exited(0, out);
  }
  void dnsOf(const std::string& service, const std::vector<std::string>& servers) {
    std::string out;
    for (const std::string& s : servers) out += s + "\n";
    if (servers.empty()) out = "There aren't any DNS Servers set on " + service + ".\n";
    networksetup[{"-getdnsservers", service}] = exited(0, out);
  }

 private:
  Result<RunOutput> runScutil(const std::vector<std::string>& argv, std::string_view input) {
    EXPECT_EQ(argv.size(), 1u);
    if (scutilRaw) return exited(scutilExit, *scutilRaw);
    std::string out;
    size_t start = 0;
    for (size_t nl; (nl = input.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      std::string_view line = input.substr(start, nl - start);
      EXPECT_EQ(line.substr(0, 5), "show ");
      auto it = scutilKeys.find(std::string(line.substr(5)));
      out += it == scutilKeys.end() ? kNoSuchKey : it->second;
    }
    EXPECT_EQ(start, input.size()) << "scutil input must end with a line feed";
    return exited(scutilExit, out);
  }

  Result<RunOutput> runNetworksetup(const std::vector<std::string>& argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto it = networksetup.find(args);
    if (it != networksetup.end()) return it->second;
    if (!args.empty() && args[0] == "-setdnsservers") return exited(0);
    std::string name = args.size() > 1 ? args[1] : "";
    return exited(1, name + " is not a recognized network service.\n");
  }
};

// Objects the helper never writes, made at a path it owns: each must read
// as unreadable, never block and never be followed.
struct StrangeObject {
  const char* what;
  std::function<void(const std::string& path)> make;
};
inline std::vector<StrangeObject> strangeObjects(int64_t maxBytes) {
  return {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"link to a directory", [](const std::string& p) { ASSERT_EQ(symlink("/", p.c_str()), 0); }},
      {"link to a backup",
       [](const std::string& p) {
         ASSERT_TRUE(ql::writeFile(p + ".elsewhere", R"({"A":["192.0.2.1"]})", 0600).ok());
         ASSERT_EQ(symlink((p + ".elsewhere").c_str(), p.c_str()), 0);
       }},
      {"oversized",
       [maxBytes](const std::string& p) {
         std::string big = R"({"A":[)" + std::string(static_cast<size_t>(maxBytes), ' ') + "]}";
         ASSERT_TRUE(ql::writeFile(p, big, 0600).ok());
       }},
  };
}

using ql::testing::TempDirTest;

}  // namespace ql::sysdnstest

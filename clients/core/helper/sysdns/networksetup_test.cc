/*
 * Runs the networksetup calls against FakeTools, where a test sets the exit status and output for
 * given arguments and can read back the recorded calls. Error texts are compared in full, since
 * they carry the tool's own words. parseServiceDNS is also fed directly with raw output.
 */
#include "clients/core/helper/sysdns/networksetup.h"

#include <gtest/gtest.h>

#include "clients/core/helper/sysdns/testing/fake_tools.h"
#include "common/unicode.h"

namespace ql {
namespace {

using sysdnstest::exited;
using sysdnstest::FakeTools;
using Strings = std::vector<std::string>;
using Calls = std::vector<Strings>;

TEST(NetworksetupQueries, ListServices) {
  FakeTools tools;
  tools.listServices({"Wi-Fi", "*Bluetooth PAN", "  USB 10/100/1000 LAN  ", "", "Thunderbolt Bridge"});
  auto s = networkServices(tools);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (Strings{"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"}));
  EXPECT_EQ(tools.calls[0].argv, (Strings{"/usr/sbin/networksetup", "-listallnetworkservices"}));

  // The first line is skipped whatever it says.
  tools.networksetup[{"-listallnetworkservices"}] = exited(0, "Wi-Fi\nEthernet");
  EXPECT_EQ(*networkServices(tools), Strings{"Ethernet"});
  // Empty output still splits into one empty line, which is the skipped first one, so the result
  // is a success with no services.
  tools.networksetup[{"-listallnetworkservices"}] = exited(0, "");
  EXPECT_EQ(*networkServices(tools), Strings{});

  // A non-zero exit wins over usable output: the names are not read as services but become the
  // error text, trimmed at the ends with the inner line break kept.
  tools.networksetup[{"-listallnetworkservices"}] = exited(2, "Wi-Fi\nEthernet\n");
  EXPECT_EQ(networkServices(tools).message(),
            "networksetup -listallnetworkservices: exit status 2 Wi-Fi\nEthernet");
  // A tool that cannot be started has no output, so its message ends at the reason.
  tools.missing.insert("/usr/sbin/networksetup");
  EXPECT_EQ(networkServices(tools).message(),
            "networksetup -listallnetworkservices: fork/exec /usr/sbin/networksetup: no such file "
            "or directory");
}

TEST(NetworksetupQueries, ServiceDNS) {
  FakeTools tools;
  // Addresses are trimmed but otherwise returned as written: 2001:DB8::1 keeps its capitals and
  // the zone stays, unlike in usableDNS.
  tools.dnsOf("Wi-Fi", {"192.0.2.1", " fe80::1%en0 ", "2001:DB8::1"});
  EXPECT_EQ(*serviceDNS(tools, "Wi-Fi"), (Strings{"192.0.2.1", "fe80::1%en0", "2001:DB8::1"}));
  tools.dnsOf("Wi-Fi", {});
  EXPECT_EQ(*serviceDNS(tools, "Wi-Fi"), Strings{});
  EXPECT_EQ(serviceDNS(tools, "Gone").message(),
            "networksetup Gone: exit status 1 Gone is not a recognized network service.");
  EXPECT_EQ(tools.calls.back().argv, (Strings{"/usr/sbin/networksetup", "-getdnsservers", "Gone"}));
  tools.networksetup[{"-getdnsservers", "Gone"}] = exited(4, "\n** Error: busy.\n");
  EXPECT_EQ(serviceDNS(tools, "Gone").message(), "networksetup Gone: exit status 4 ** Error: busy.");
  // An error text on standard error with exit status 0 is read too.
  EXPECT_EQ(tools.calls.back().capture, Capture::Combined);
}

// Only the tool's sentence means "no servers": a read taken as empty would be
// saved as the user's setting and later written back as Empty.
TEST(NetworksetupQueries, GetDNSServersOutputThatIsNeitherSentenceNorAddressesFails) {
  struct Case {
    const char* output;
    Strings servers;  // when the read succeeds
    bool ok;
  };
  const Case cases[] = {
      {"There aren't any DNS Servers set on Wi-Fi.\n", {}, true},
      {"  There aren't any DNS Servers set on Wi-Fi.  \n\n", {}, true},
      {"192.0.2.1\n\n 2001:db8::1 \n", {"192.0.2.1", "2001:db8::1"}, true},
      {"fe80::1%en0\n", {"fe80::1%en0"}, true},
      {"", {}, false},
      {"\n  \n", {}, false},
      {"** Error: Unable to read the configuration.\n", {}, false},
      {"192.0.2.1\ngarbage\n", {}, false},
      {"There aren't any DNS Servers set on Wi-Fi.\n192.0.2.1\n", {}, false},
      {"\x01\x02\xff binary\n", {}, false},
      {"192.0.2.300\n", {}, false},
  };
  for (const Case& c : cases) {
    Result<Strings> r = parseServiceDNS("Wi-Fi", c.output);
    ASSERT_EQ(r.ok(), c.ok) << c.output;
    if (c.ok) {
      EXPECT_EQ(*r, c.servers) << c.output;
    } else {
      EXPECT_EQ(r.message(), "networksetup Wi-Fi: unexpected output " +
                                 std::string(trimSpace(c.output)))
          << c.output;
    }
  }
}

TEST(NetworksetupQueries, SetServiceDNS) {
  FakeTools tools;
  ASSERT_TRUE(setServiceDNS(tools, "Wi-Fi", {"192.0.2.1", "192.0.2.2"}).ok());
  ASSERT_TRUE(setServiceDNS(tools, "Wi-Fi", {}).ok());
  // An empty list is passed as the word Empty, so the command does not end at the service name
  // without a server argument.
  EXPECT_EQ(tools.networksetupCalls(),
            (Calls{{"-setdnsservers", "Wi-Fi", "192.0.2.1", "192.0.2.2"}, {"-setdnsservers", "Wi-Fi", "Empty"}}));
  EXPECT_EQ(tools.calls[0].capture, Capture::Combined);

  tools.networksetup[{"-setdnsservers", "Wi-Fi", "Empty"}] =
      exited(4, "\n** Error: The parameters were not valid.\n");
  EXPECT_EQ(setServiceDNS(tools, "Wi-Fi", {}).message(),
            "networksetup Wi-Fi: exit status 4 ** Error: The parameters were not valid.");
  // With no output the blank after the reason remains, whereas the message for the tool that
  // cannot be started, checked next, ends without one.
  tools.networksetup[{"-setdnsservers", "Wi-Fi", "Empty"}] = exited(1, "");
  EXPECT_EQ(setServiceDNS(tools, "Wi-Fi", {}).message(), "networksetup Wi-Fi: exit status 1 ");
  tools.missing.insert("/usr/sbin/networksetup");
  EXPECT_EQ(setServiceDNS(tools, "Wi-Fi", {}).message(),
            "networksetup Wi-Fi: fork/exec /usr/sbin/networksetup: no such file or directory");
}

}  // namespace
}  // namespace ql

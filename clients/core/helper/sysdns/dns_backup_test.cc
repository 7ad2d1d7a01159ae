/*
 * Checks the text form of the backup without a disk, and then what reading does when something
 * other than a backup lies at its path. The disk test places one strange object after another
 * there and puts two questions to it: readDNSBackup must give nothing, while dnsBackupPending must
 * still be true.
 */
#include "clients/core/helper/sysdns/dns_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "clients/core/helper/sysdns/testing/fake_tools.h"

namespace ql {
namespace {

TEST(DNSBackupFile, PathEncodingAndParsing) {
  EXPECT_EQ(dnsBackupPath("/Library/Application Support/Quor-Lex/run"),
            "/Library/Application Support/Quor-Lex/run/dns-backup.json");
  EXPECT_EQ(encodeDNSBackup({}), "{}");
  EXPECT_EQ(encodeDNSBackup({{"Wi-Fi", {"192.0.2.1", "fe80::1%en0"}}, {"A<&>", {}}}),
            "{\"A\\u003c\\u0026\\u003e\":[],\"Wi-Fi\":[\"192.0.2.1\",\"fe80::1%en0\"]}");

  Result<DNSBackup> b = parseDNSBackup(" {\"B\":null,\"A\":[\"1.1.1.1\"],\"A\":[\"2.2.2.2\"]} ");
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(*b, (DNSBackup{{"A", {"2.2.2.2"}}, {"B", {}}}));
  for (const char* bad : {"", "null", "[]", "{\"A\":\"1.1.1.1\"}", "{\"A\":[1]}", "{\"A\":[null]}",
                          "{\"A\":{}}", "{\"A\":[]}x"}) {
    EXPECT_FALSE(parseDNSBackup(bad).ok()) << bad;
  }
  EXPECT_EQ(parseDNSBackup("{\"A\":[1]}").message(), "member \"A\" is not an array of strings");
}

// Whatever is at the backup path, reading it never blocks, never follows a
// link and never takes more than the cap; only an object at the path counts
// as a restore owed.
class DNSBackupOnDisk : public sysdnstest::TempDirTest {};

TEST_F(DNSBackupOnDisk, ObjectsTheHelperNeverWritesReadAsNoBackup) {
  const std::string path = dnsBackupPath(dir_);
  for (const sysdnstest::StrangeObject& c : sysdnstest::strangeObjects(kMaxDNSFile)) {
    // The path has to be free before the next object is made there.
    std::filesystem::remove_all(path);
    c.make(path);
    EXPECT_FALSE(readDNSBackup(dir_)) << c.what;
    EXPECT_TRUE(dnsBackupPending(dir_)) << c.what;
  }
  std::filesystem::remove_all(path);
  // A check that followed the link would find no target and report that nothing is there.
  ASSERT_EQ(symlink("missing-target", path.c_str()), 0);
  EXPECT_TRUE(dnsBackupPending(dir_)) << "a dangling link is still something to deal with";
}

}  // namespace
}  // namespace ql

#include "clients/core/helper/sysdns/dns_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "clients/core/helper/sysdns/testing/dns_backup_oracle.h"
#include "clients/core/helper/sysdns/testing/fake_tools.h"

namespace ql {
namespace {

using sysdnstest::oracleEncode;
using sysdnstest::oracleParse;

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

// Pieces of service names and server texts: escapes, the HTML-sensitive
// bytes, line separators, U+FFFD and the invalid UTF-8 it stands for.
const char* const kPieces[] = {"Wi-Fi", "a", "A", " ", "<", ">", "&", "\"", "\\", "\n", "\x01", "\x7f",
                               "\xc3\xa9", "\xe2\x80\xa8", "\xef\xbf\xbd", "\xf0\x9f\x92\xa1", "\xff",
                               "\xc3", "\xed\xa0\x80", "\xe0\x80\xaf", "fe80::1%en0", "192.0.2.1"};

std::string pieces(std::mt19937& rng, size_t most) {
  std::string s;
  for (size_t n = rng() % (most + 1); n > 0; n--) s += kPieces[rng() % std::size(kPieces)];
  return s;
}

TEST(DNSBackupFile, WrittenAsTheGeneralEncoderWritesAndReadBackAsItReads) {
  std::mt19937 rng(34);
  for (int round = 0; round < 2000; round++) {
    DNSBackup b;
    for (size_t n = rng() % 6; n > 0; n--) {
      std::vector<std::string>& servers = b[pieces(rng, 3)];
      for (size_t k = rng() % 4; k > 0; k--) servers.push_back(pieces(rng, 2));
    }
    std::string text = encodeDNSBackup(b);
    ASSERT_EQ(text, oracleEncode(b));
    Result<DNSBackup> back = parseDNSBackup(text);
    ASSERT_TRUE(back.ok()) << back.message() << " in " << text;
    EXPECT_EQ(*back, oracleParse(text)) << text;
  }
}

// Texts the helper never writes: repeated names, values of every kind, a
// mark or blanks before, anything after.
TEST(DNSBackupFile, JudgesEveryTextAsTheGeneralReaderDoes) {
  const char* const names[] = {"\"a\"", "\"A\"", "\"Wi-Fi\"", "\"\\ud800\"", "\"\xff\"", "\"\xef\xbf\xbd\""};
  const char* const values[] = {"null", "[]", "[\"192.0.2.1\"]", "[\"x\",\"\\u00e9\"]", "[1]", "[null]",
                                "\"1.1.1.1\"", "{}", "{\"b\":[]}", "[[\"x\"]]", "[{\"A\":[],\"A\":1}]",
                                "1e400", "true", "[\"x\"", "[\"\x01\"]"};
  const char* const before[] = {"", " ", "\xef\xbb\xbf", "\n\t"};
  const char* const after[] = {"", " \n", "x", "{}", ",", "]"};
  std::mt19937 rng(34);
  for (int round = 0; round < 20000; round++) {
    std::string text = before[rng() % std::size(before)];
    text += rng() % 8 ? "{" : "[";
    for (size_t n = rng() % 5, i = 0; i < n; i++) {
      if (i) text += rng() % 16 ? "," : "";
      text += names[rng() % std::size(names)];
      text += rng() % 16 ? ":" : "";
      text += values[rng() % std::size(values)];
    }
    text += rng() % 16 ? "}" : "";
    text += after[rng() % std::size(after)];
    Result<DNSBackup> got = parseDNSBackup(text);
    std::optional<DNSBackup> want = oracleParse(text);
    ASSERT_EQ(got.ok(), want.has_value()) << text << ": " << (got.ok() ? "read" : got.message());
    if (want && !sysdnstest::namesWrittenAlike(*want)) {
      EXPECT_EQ(*got, *want) << text;
    }
  }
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

/*
 * Checks the DNS codec in both directions, mostly against wire bytes written out by hand, so that
 * an error shared by encoder and decoder cannot cancel itself out. Small builders supply the
 * messages: names placed right after a 12-byte header, chains of pointers, names of an exact
 * length and whole upstream replies. Round-trip tests then cover inputs nobody would write by
 * hand, and the size tests sit on both sides of each limit.
 */
#include "clients/core/qlclient/dns_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace ql::qlclient {
namespace {

using namespace std::string_literals;

// A message whose header is 12 zero bytes followed by `body`.
std::string afterHeader(const std::string& body) { return std::string(12, '\0') + body; }

TEST(EncodeDNSName, DropsOneFinalDotAndEmptyLabels) {
  // The literal is split because a hex escape takes in every hex digit after it: "\x02ab" would be
  // one escape. The `s` suffix keeps the zero byte, where a plain C string would end.
  const std::string kTwoLabels = "\x02" "ab" "\x02" "cd" "\x00"s;
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"", "\x00"s},          {".", "\x00"s},        {"ab.cd", kTwoLabels},
      {"ab.cd.", kTwoLabels}, {"ab..cd", kTwoLabels}, {".ab.cd", kTwoLabels},
  };
  for (const Case& c : cases) EXPECT_EQ(*encodeDNSName(c.name), c.want) << c.name;
}

TEST(ReadDNSName, PlainNamesAndRoot) {
  auto root = readDNSName(afterHeader("\x00"s), 12);
  ASSERT_TRUE(root.ok()) << root.message();
  EXPECT_EQ(root->name, ".");
  EXPECT_EQ(root->next, 13u);

  auto name = readDNSName(afterHeader("\x03" "WwW" "\x02" "cn" "\x00" "tail"s), 12);
  ASSERT_TRUE(name.ok()) << name.message();
  EXPECT_EQ(name->name, "WwW.cn.");
  // 12 + (1 + 3) + (1 + 2) + 1 = 20, the first byte of "tail".
  EXPECT_EQ(name->next, 20u);
}

TEST(ReadDNSName, LabelThenPointerEndsAfterThePointer) {
  // offset 12: "google.cn." ; offset 23: "developers" + pointer to 12.
  std::string msg = afterHeader("\x06" "google" "\x02" "cn" "\x00"
                                "\x0a" "developers" "\xc0\x0c" "rest"s);
  auto name = readDNSName(msg, 23);
  ASSERT_TRUE(name.ok()) << name.message();
  EXPECT_EQ(name->name, "developers.google.cn.");
  // The length byte and ten letters make 11, the pointer 2, so reading goes on at 36. The name
  // jumped to ends at 23, and going on from there would read this one again.
  EXPECT_EQ(name->next, 23u + 11 + 2);
}

// `n` pointers, each to the next, the last to the name "a.".
std::string pointerChain(int n) {
  std::string msg(12, '\0');
  for (int i = 0; i < n; i++) {
    // The byte right after the pointer being written: the first, at 12, points to 14. After the
    // last round that is where "a." begins.
    size_t target = msg.size() + 2;
    msg.push_back(static_cast<char>(0xc0 | target >> 8));
    msg.push_back(static_cast<char>(target & 0xff));
  }
  return msg + "\x01" "a" "\x00"s;
}

TEST(ReadDNSName, FollowsSeventeenPointersAndRefusesTheEighteenth) {
  auto ok = readDNSName(pointerChain(17), 12);
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->name, "a.");
  // The first pointer alone fixes where the name ends, 12 + 2, however long the chain behind it.
  EXPECT_EQ(ok->next, 14u);

  auto tooMany = readDNSName(pointerChain(18), 12);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.message(), "压缩指针坏了");
}

TEST(ReadDNSName, Failures) {
  struct Case {
    const char* what;
    std::string msg;
    size_t offset;
    const char* want;
  } cases[] = {
      {"offset at end", afterHeader(""), 12, "名字越界"},
      {"name runs off the end", afterHeader("\x01" "a"), 12, "名字越界"},
      {"pointer to itself", afterHeader("\xc0\x0c"), 12, "压缩指针坏了"},
      {"pointer cut in half", afterHeader("\x01" "a" "\xc0"), 12, "压缩指针坏了"},
      {"pointer past the end", afterHeader("\xc0\x40"), 12, "名字越界"},
      {"label type 01", afterHeader("\x40" "a"), 12, "不认识的标签"},
      {"label type 10", afterHeader("\x80" "a"), 12, "不认识的标签"},
      {"label cut short", afterHeader("\x05" "abc"), 12, "标签越界"},
  };
  // The pointer to itself jumps from 12 to 12 until the pointer limit stops it. The one past the
  // end leads to offset 64 of a 14-byte message, and the label cut short announces five bytes
  // where three are left.
  for (const Case& c : cases) {
    auto r = readDNSName(c.msg, c.offset);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.message(), c.want) << c.what;
  }
}

TEST(ReadDNSName, DotOrBackslashInsideALabelStaysInsideItWhenEncodedAgain) {
  auto r = readDNSName(afterHeader("\x03" "a.b" "\x02" "c\\" "\x00"s), 12);
  ASSERT_TRUE(r.ok()) << r.message();
  // The text is a\.b.c\\. with two kinds of dot: the escaped one belongs to the first label, the
  // others end labels. Unescaped, "a.b" would encode as two labels.
  EXPECT_EQ(r->name, "a\\.b.c\\\\.");
  EXPECT_EQ(*encodeDNSName(r->name), "\x03" "a.b" "\x02" "c\\" "\x00"s);
}

// `count` labels of `size` bytes, in wire form.
std::string labels(size_t count, size_t size) {
  std::string out;
  for (size_t i = 0; i < count; i++) out += static_cast<char>(size) + std::string(size, 'x');
  return out + '\0';
}

TEST(DNSName, LengthLimitsHoldOnBothSides) {
  // 3 labels of 63 and one of 61: 255 bytes in wire form, the most allowed.
  std::string longest = labels(3, 63).substr(0, 192) + labels(1, 61);
  // substr drops the first part's final zero: 3 * 64 = 192, and the last label adds 1 + 61 + 1.
  // With 62 letters below, the name is 256 bytes, one too many.
  ASSERT_EQ(longest.size(), 255u);
  auto read = readDNSName(afterHeader(longest), 12);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*encodeDNSName(read->name), longest);

  std::string tooLong = labels(3, 63).substr(0, 192) + labels(1, 62);
  EXPECT_EQ(readDNSName(afterHeader(tooLong), 12).message(), "名字太长");
  EXPECT_EQ(encodeDNSName(std::string(64, 'x')).message(), "标签太长");
  EXPECT_TRUE(encodeDNSName(std::string(63, 'x')).ok());
  // Labels of one letter stay far below the label limit, so only the whole name can fail: 128 * 2
  // + 1 = 257 bytes.
  std::string dotted;
  for (int i = 0; i < 128; i++) dotted += "x.";
  EXPECT_EQ(encodeDNSName(dotted).message(), "名字太长");
  EXPECT_EQ(buildDNSQuery(1, std::string(64, 'x'), kTypeA).message(), "标签太长");
}

// Decoding structured names and records gives back exactly what was encoded,
// whatever bytes the labels hold.
TEST(DNSName, RandomLabelsRoundTrip) {
  std::mt19937 rng(62);
  for (int round = 0; round < 2000; round++) {
    std::string wire;
    size_t n = rng() % 6;
    for (size_t i = 0; i < n; i++) {
      size_t len = 1 + rng() % 40;
      if (wire.size() + 1 + len + 1 > 255) break;
      wire += static_cast<char>(len);
      for (size_t k = 0; k < len; k++) {
        const char pick[] = {'.', '\\', 'a', 'Z', '\0', '\xff'};
        // About a third of the bytes come from `pick`, so that dots and backslashes, which need
        // escaping, turn up often.
        wire += rng() % 3 ? static_cast<char>(rng()) : pick[rng() % 6];
      }
    }
    wire += '\0';
    auto read = readDNSName(afterHeader(wire), 12);
    ASSERT_TRUE(read.ok()) << read.message();
    auto again = encodeDNSName(read->name);
    ASSERT_TRUE(again.ok()) << again.message();
    ASSERT_EQ(*again, wire);
    // Owners carry the final dot because records come back with names as readDNSName writes them,
    // and the comparison is exact. The CNAME data is a name in wire form, which must survive being
    // decoded and encoded again.
    std::vector<dnsRR> answers = {{read->name, kTypeA, kClassIN, 1, "\x01\x02\x03\x04"},
                                  {"x.", kTypeCNAME, kClassIN, 2, wire}};
    auto parsed = parseDNSAnswers(*buildDNSReply(3, true, 0, read->name, 1, 1, answers), 3);
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    ASSERT_EQ(parsed->records, answers);
  }
}

TEST(BuildDNSQuery, HeaderAndQuestion) {
  EXPECT_EQ(*buildDNSQuery(0xbeef, "googleapis.com", kTypeAAAA),
            "\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
            "\x0a" "googleapis" "\x03" "com" "\x00" "\x00\x1c\x00\x01"s);
}

TEST(BuildDNSReply, FlagsCountsAndRecordsInOrder) {
  std::vector<dnsRR> answers = {
      {"GoogleAPIs.cn.", kTypeCNAME, kClassIN, 60, *encodeDNSName("googleapis.com")},
      {"googleapis.com.", kTypeA, kClassIN, 0x01020304, "\xc0\x00\x02\x0a"s},
  };
  std::string reply = *buildDNSReply(0x1234, true, 3, "GoogleAPIs.cn.", kTypeA, kClassIN, answers);
  // 0x81 is QR with RD, 0x83 is RA with code 3. The data length 0x10 counts the target in full, 1
  // + 10 + 1 + 3 + 1 = 16, and the owner repeats the question's name since nothing is compressed.
  std::string want = "\x12\x34\x81\x83\x00\x01\x00\x02\x00\x00\x00\x00"
                     "\x0a" "GoogleAPIs" "\x02" "cn" "\x00" "\x00\x01\x00\x01"
                     "\x0a" "GoogleAPIs" "\x02" "cn" "\x00" "\x00\x05\x00\x01"
                     "\x00\x00\x00\x3c" "\x00\x10"
                     "\x0a" "googleapis" "\x03" "com" "\x00"
                     "\x0a" "googleapis" "\x03" "com" "\x00" "\x00\x01\x00\x01"
                     "\x01\x02\x03\x04" "\x00\x04" "\xc0\x00\x02\x0a"s;
  EXPECT_EQ(reply, want);

  // Only the low four bits of the code may reach the flags: 0x32 becomes 2, giving 0x82. Unmasked
  // it would give 0xb2.
  std::string plain = *buildDNSReply(1, false, 2 | 0x30, "x.", 1, 1, {});
  EXPECT_EQ(plain.substr(2, 6), "\x80\x82\x00\x01\x00\x00"s);
}

// The reply "upstream" sends: header with `id`, flags, QDCOUNT 1 and
// `ancount`, the question googleapis.com A, then `answers` as raw bytes.
std::string upstreamReply(uint16_t id, uint8_t flags1, uint8_t flags2, uint16_t ancount,
                          const std::string& answers) {
  // The question must start at offset 12, where the answers' pointers lead. `ancount` is not
  // checked against `answers`, which lets a test announce more records than it sends.
  std::string m;
  m.push_back(static_cast<char>(id >> 8));
  m.push_back(static_cast<char>(id & 0xff));
  m.push_back(static_cast<char>(flags1));
  m.push_back(static_cast<char>(flags2));
  m += "\x00\x01"s;
  m.push_back(static_cast<char>(ancount >> 8));
  m.push_back(static_cast<char>(ancount & 0xff));
  m += "\x00\x00\x00\x00"s;
  m += "\x0a" "googleapis" "\x03" "com" "\x00" "\x00\x01\x00\x01"s;  // offset 12
  return m + answers;
}

const std::string kAnswerA =  // owner: pointer to the question name
    "\xc0\x0c" "\x00\x01\x00\x01" "\x00\x00\x01\x2c" "\x00\x04" "\xc0\x00\x02\x0a"s;

TEST(ParseDNSAnswers, RecordsOfEveryTypeInOrderWithCnameTargetsExpanded) {
  // The CNAME's data is 6 bytes here but 20 once expanded, so the next record is found only if the
  // reader moves on by the length in the message. The last record shows that unknown data and
  // other classes pass through unchanged.
  std::string answers =
      // CNAME googleapis.com -> www. + pointer to googleapis.com
      "\xc0\x0c" "\x00\x05\x00\x01" "\x00\x00\x00\x1e" "\x00\x06" "\x03" "www" "\xc0\x0c"s +
      kAnswerA +
      // an SOA-typed record with arbitrary data and class 3
      "\xc0\x0c" "\x00\x06\x00\x03" "\xff\xff\xff\xff" "\x00\x03" "xyz"s;
  auto r = parseDNSAnswers(upstreamReply(0x4242, 0x81, 0x83, 3, answers), 0x4242);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->rcode, 3);
  std::vector<dnsRR> want = {
      {"googleapis.com.", kTypeCNAME, kClassIN, 30, *encodeDNSName("www.googleapis.com")},
      {"googleapis.com.", kTypeA, kClassIN, 300, "\xc0\x00\x02\x0a"s},
      {"googleapis.com.", 6, 3, 0xffffffffu, "xyz"},
  };
  EXPECT_EQ(r->records, want);
}

TEST(ParseDNSAnswers, IgnoresBytesAfterTheLastAnswer) {
  // Reading stops after the announced count; authority and additional records would follow there,
  // so more bytes are no error.
  auto r = parseDNSAnswers(upstreamReply(7, 0x80, 0x80, 1, kAnswerA + "garbage"), 7);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->records.size(), 1u);
}

TEST(ParseDNSAnswers, Failures) {
  std::string cnameBadTarget =
      "\xc0\x0c" "\x00\x05\x00\x01" "\x00\x00\x00\x1e" "\x00\x02" "\x40\x00"s;
  struct Case {
    const char* what;
    std::string msg;
    const char* want;
  } cases[] = {
      {"short", "\x00\x07\x80\x80\x00\x00\x00\x00\x00\x00\x00"s, "不是这次查询的回答"},
      {"other id", upstreamReply(8, 0x80, 0x80, 1, kAnswerA), "不是这次查询的回答"},
      {"QR clear", upstreamReply(7, 0x00, 0x80, 1, kAnswerA), "不是这次查询的回答"},
      {"question cut", upstreamReply(7, 0x80, 0x80, 0, "").substr(0, 30), "问题区坏了"},
      {"question name bad", upstreamReply(7, 0x80, 0x80, 0, "").substr(0, 14), "问题区坏了"},
      {"fewer answers than announced", upstreamReply(7, 0x80, 0x80, 2, kAnswerA), "答案区坏了"},
      {"fixed fields cut", upstreamReply(7, 0x80, 0x80, 1, kAnswerA.substr(0, 8)), "答案区坏了"},
      {"data cut", upstreamReply(7, 0x80, 0x80, 1, kAnswerA.substr(0, 15)), "答案区坏了"},
      {"owner unreadable", upstreamReply(7, 0x80, 0x80, 1, "\x80"s), "答案区坏了"},
      {"CNAME target error passed on", upstreamReply(7, 0x80, 0x80, 1, cnameBadTarget),
       "不认识的标签"},
  };
  // Where the cuts fall: the question's name ends at 28, so 30 bytes leave two of the four that
  // must follow. Of the 16-byte answer, 8 bytes stop inside the fixed fields and 15 lack the last
  // data byte.
  for (const Case& c : cases) {
    auto r = parseDNSAnswers(c.msg, 7);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.message(), c.want) << c.what;
  }
}

TEST(ParseDNSAnswers, ReadsRepliesItBuilds) {
  std::vector<dnsRR> answers = {
      {"a.example.", kTypeCNAME, kClassIN, 5, *encodeDNSName("b.example")},
      {"b.example.", kTypeAAAA, kClassIN, 9, std::string(16, '\x01')},
  };
  auto r = parseDNSAnswers(*buildDNSReply(99, false, 0, "a.example", kTypeAAAA, kClassIN, answers),
                           99);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->rcode, 0);
  EXPECT_EQ(r->records, answers);
}

TEST(ParseDNSAnswers, CompressedRecordsCannotDecodeToMoreThanOneMessage) {
  // One 255-byte name, then records whose owner is a pointer to it: each
  // 14-byte record would decode to a 255-byte name.
  std::string name = labels(3, 63).substr(0, 192) + labels(1, 61);
  std::string body = name + "\x00\x01\x00\x01"s;  // the question
  // A two-byte pointer and ten fixed bytes with no data: 12 bytes in the message.
  std::string record = "\xc0\x0c" "\x00\x01\x00\x01" "\x00\x00\x00\x01" "\x00\x00"s;
  auto message = [&](uint16_t count) {
    std::string m = "\x00\x07\x80\x80\x00\x01"s;
    m += static_cast<char>(count >> 8);
    m += static_cast<char>(count & 0xff);
    m += "\x00\x00\x00\x00"s + body;
    for (uint16_t i = 0; i < count; i++) m += record;
    return m;
  };
  // Each record is 265 bytes uncompressed (255 + 10 fixed), so 247 fit in
  // 65,535 bytes and the 248th is one too many.
  auto fits = parseDNSAnswers(message(247), 7);
  ASSERT_TRUE(fits.ok()) << fits.message();
  EXPECT_EQ(fits->records.size(), 247u);
  EXPECT_EQ(parseDNSAnswers(message(248), 7).message(), "答案区太大");
  // This message is 271 + 4100 * 12 = 49,471 bytes, small enough for one datagram, yet would
  // decode to over a million. Parsing gives up at the 248th record.
  EXPECT_EQ(parseDNSAnswers(message(4100), 7).message(), "答案区太大");
}

TEST(BuildDNSReply, RefusesWhatOneDatagramCannotCarry) {
  std::string owner = std::string(60, 'x') + "." + std::string(60, 'y') + "." + std::string(60, 'z');
  std::vector<dnsRR> answers(400, dnsRR{owner, kTypeA, kClassIN, 1, "abcd"});
  EXPECT_EQ(buildDNSReply(1, true, 0, "a.", 1, 1, answers).message(), "回答太大");
  // 330 * 198 = 65,340, plus 12 for the header and 7 for the question, is 65,359. One more record
  // would pass the limit of 65,507.
  answers.resize(330);  // 330 records of 184 + 14 bytes, the header and question
  auto fits = buildDNSReply(1, true, 0, "a.", 1, 1, answers);
  ASSERT_TRUE(fits.ok()) << fits.message();
  EXPECT_LE(fits->size(), 65507u);
}

}  // namespace
}  // namespace ql::qlclient

// The request decoder's Base64 checked against OpenSSL's, an encoder and
// decoder written independently of ours, over every short length, random
// bytes and every single-character corruption of valid texts.
#include <gtest/gtest.h>

#include <random>

#include "clients/core/helper/service/protocol.h"
#include "common/testing/openssl_base64.h"

namespace ql {
namespace {

using testing::opensslDecode;
using testing::opensslEncode;

Result<std::string> decodeData(const std::string& text) {
  std::string line = R"({"cmd":"write-file","data":")";
  for (char c : text) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += "\"}";
  Result<Request> r = decodeRequest(line);
  if (!r.ok()) return Error{r.message()};
  return r->data;
}

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(RequestBase64, EveryLengthRoundTripsThroughAnIndependentEncoder) {
  std::mt19937 rng(12);
  for (size_t len = 0; len <= 300; len++) {
    for (int round = 0; round < 3; round++) {
      std::string bytes = randomBytes(rng, len);
      if (round == 0) {
        for (size_t i = 0; i < len; i++) bytes[i] = static_cast<char>(0xFF - i);
      }
      Result<std::string> got = decodeData(opensslEncode(bytes));
      ASSERT_TRUE(got.ok()) << len << ": " << got.message();
      ASSERT_EQ(*got, bytes) << "length " << len;
    }
  }
  std::string big(10240, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i & 0xFF);
  EXPECT_EQ(*decodeData(opensslEncode(big)), big);
}

TEST(RequestBase64, WrappedLinesDecodeLikeOneLine) {
  std::mt19937 rng(7);
  // Widths that are no multiple of four break lines inside a group.
  for (size_t width : {76u, 61u, 5u, 1u}) {
    for (size_t len : {1u, 56u, 57u, 58u, 200u, 1000u}) {
      std::string bytes = randomBytes(rng, len);
      std::string text = opensslEncode(bytes), wrapped;
      for (size_t i = 0; i < text.size(); i += width) wrapped += text.substr(i, width) + "\r\n";
      Result<std::string> got = decodeData(wrapped);
      ASSERT_TRUE(got.ok()) << len << " wrapped at " << width << ": " << got.message();
      EXPECT_EQ(*got, bytes);
    }
  }
}

// Whatever one changed character does, the decoder either refuses the text or
// agrees with OpenSSL on it: never a silently different file.
TEST(RequestBase64, CorruptionIsRefusedOrDecodedAsOpensslDoes) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n-_ #.*";
  std::mt19937 rng(3);
  size_t accepted = 0, refused = 0;
  for (size_t len = 1; len <= 14; len++) {
    std::string text = opensslEncode(randomBytes(rng, len));
    for (size_t pos = 0; pos < text.size(); pos++) {
      for (char c : alphabet) {
        if (c == text[pos]) continue;
        std::string bad = text;
        bad[pos] = c;
        Result<std::string> got = decodeData(bad);
        if (!got.ok()) {
          refused++;
          continue;
        }
        accepted++;
        std::optional<std::string> want = opensslDecode(bad);
        ASSERT_TRUE(want.has_value()) << "accepted what OpenSSL refuses: " << bad;
        ASSERT_EQ(*got, *want) << bad;
      }
    }
  }
  // Both branches must have been taken for the property to mean anything.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace ql

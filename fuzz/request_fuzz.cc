// The request line decoder. The first byte picks the reading of the rest:
// odd, a whole request line, which must decode as the reader walking it one
// character at a time decodes it; even, the text of a `data` value, whose
// decoding must agree with OpenSSL's Base64 decoder.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "clients/core/helper/service/protocol.h"
#include "clients/core/helper/service/request_reader.h"
#include "common/json_reader.h"
#include "common/json_tree.h"
#include "common/testing/openssl_base64.h"

namespace {

using ql::testing::opensslDecode;

// A text the oracle and we must both accept: alphabet only, padded to whole
// groups, "=" only as one or two final characters after a non-pad.
bool canonicalShape(const std::string& t) {
  if (t.size() % 4 != 0) return false;
  size_t pads = 0;
  while (pads < t.size() && t[t.size() - 1 - pads] == '=') pads++;
  if (pads > 2) return false;
  for (size_t i = 0; i + pads < t.size(); i++) {
    char c = t[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool same(const ql::Result<ql::Request>& a, const ql::Result<ql::Request>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.message() == b.message();
  return a->cmd == b->cmd && a->config == b->config && a->name == b->name &&
         a->data == b->data && a->keep == b->keep && a->link == b->link && a->dns == b->dns;
}

void checkConfig(const std::string& line) {
  ql::Result<ql::Request> r = ql::decodeRequest(line);
  rapidjson::MemoryStream ms(line.data(), line.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> byteWise(ms);
  rapidjson::Reader reader;
  if (!same(r, ql::request::read(reader, line, byteWise))) std::abort();
  if (!r.ok() || r->config.empty()) return;
  // What the vetting receives is one complete JSON value and nothing else,
  // as the configuration's reader judges it.
  ql::config::TokenReader configReader(r->config);
  ql::config::TreeBuilder builder(configReader.storage());
  if (!configReader.readValue(builder).ok() || !configReader.atEnd()) std::abort();
}

void checkData(const std::string& raw) {
  // Characters a JSON string can hold without escapes, plus line breaks.
  std::string text, escaped;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r') {
      text.push_back(c);
      escaped += c == '\n' ? "\\n" : "\\r";
    } else if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') {
      text.push_back(c);
      escaped.push_back(c);
    }
  }
  ql::Result<ql::Request> r = ql::decodeRequest("{\"data\":\"" + escaped + "\"}");
  std::string joined;
  for (char c : text) {
    if (c != '\n' && c != '\r') joined.push_back(c);
  }
  std::optional<std::string> want = opensslDecode(joined);
  if (r.ok()) {
    if (!want || *want != r->data) std::abort();
  } else if (want && canonicalShape(joined)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    checkConfig(rest);
  } else {
    checkData(rest);
  }
  return 0;
}

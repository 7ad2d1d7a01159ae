#include "clients/core/helper/service/protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "clients/core/helper/service/request_reader.h"
#include "common/json_write.h"
#include "common/unicode.h"

namespace ql {
namespace {

// The normal form that key matching ignores case under.
std::string foldKey(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decodeRune(s, i, &w);
    i += w;
    appendRune(out, foldNameRune(r));
  }
  return out;
}

using request::Field;

struct FieldName {
  const char* key;
  Field field;
};
constexpr FieldName kFields[] = {{"cmd", Field::Cmd},   {"config", Field::Config},
                                 {"name", Field::Name}, {"data", Field::Data},
                                 {"keep", Field::Keep}, {"link", Field::Link},
                                 {"dns", Field::Dns}};

constexpr uint8_t kNotBase64 = 64;

constexpr std::array<uint8_t, 256> kBase64Values = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kNotBase64);
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t v = 0; v < 64; v++) t[static_cast<unsigned char>(alphabet[v])] = v;
  return t;
}();

// Decodes whole groups of four alphabet characters from `in` at `i` into
// `out`, as far as they go; the caller takes over at anything else.
void decodeGroups(std::string_view in, size_t& i, char*& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (; in.size() - i >= 4; i += 4, out += 3) {
    uint32_t a = kBase64Values[p[i]], b = kBase64Values[p[i + 1]], c = kBase64Values[p[i + 2]],
             d = kBase64Values[p[i + 3]];
    if ((a | b | c | d) & kNotBase64) return;
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>(v >> 8);
    out[2] = static_cast<char>(v);
  }
}

// A stream over one request line for the reader. It reads as rapidjson's
// UTF-8 memory stream does ('\0' past the end, a byte order mark's bytes
// skipped at the start, each on its own, and counted in offsets), and lets
// the reader copy a run of plain string bytes in one step (the
// specialization below) instead of one character at a time, which was most
// of the time a large line took.
class LineStream {
 public:
  using Ch = char;
  explicit LineStream(std::string_view line)
      : begin_(line.data()), src_(begin_), end_(begin_ + line.size()) {
    for (unsigned char mark : {0xEF, 0xBB, 0xBF}) {
      if (src_ != end_ && static_cast<unsigned char>(*src_) == mark) src_++;
    }
  }
  Ch Peek() const { return src_ == end_ ? '\0' : *src_; }
  Ch Take() { return src_ == end_ ? '\0' : *src_++; }
  size_t Tell() const { return static_cast<size_t>(src_ - begin_); }
  // Never written to; the reader asks for these only when parsing in place.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  // Where the run of bytes a string holds as they are ends: at a quote, a
  // backslash, a control character or the end of the line. Thirty-two bytes
  // are tested at a time, in vector registers on both the build and the
  // target machines.
  const char* plainEnd() const {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    const char* p = src_;
    for (; end_ - p >= 32; p += 32) {
      Bytes a, b;
      std::memcpy(&a, p, sizeof a);
      std::memcpy(&b, p + sizeof a, sizeof b);
      auto hit = (a == '"') | (a == '\\') | (a < 0x20) | (b == '"') | (b == '\\') | (b < 0x20);
      uint64_t lanes[2];
      std::memcpy(lanes, &hit, sizeof lanes);
      if (lanes[0] | lanes[1]) break;
    }
    while (p != end_ && !special(*p)) p++;
    return p;
  }

  void skipTo(const char* p) { src_ = p; }
  const char* pos() const { return src_; }

 private:
  static bool special(char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  }

  const char* begin_;
  const char* src_;
  const char* end_;
};

}  // namespace

namespace request {

Field fieldFor(std::string_view key) {
  for (const FieldName& f : kFields) {
    if (key == f.key) return f.field;
  }
  std::string folded = foldKey(key);
  for (const FieldName& f : kFields) {
    if (folded == f.key) return f.field;
  }
  return Field::None;
}

const char* fieldName(Field field) {
  for (const FieldName& f : kFields) {
    if (f.field == field) return f.key;
  }
  return "";
}

// Line breaks are skipped as the application's encoder may wrap long files.
Result<std::string> decodeBase64(std::string_view in) {
  std::string out(in.size() / 4 * 3, '\0');
  char* o = out.data();
  auto done = [&] {
    out.resize(static_cast<size_t>(o - out.data()));
    return std::move(out);
  };
  uint32_t acc = 0;
  int n = 0, pad = 0;
  for (size_t i = 0; i < in.size(); i++) {
    if (n == 0) {
      decodeGroups(in, i, o);
      if (i == in.size()) break;
    }
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    auto bad = [&] { return Error{"illegal base64 data at input byte " + std::to_string(i)}; };
    if (c == '=') {
      if (n < 2) return bad();
      pad++;
      // A pad stands for six zero bits, so the group keeps its alignment
      // whether one or two characters are missing.
      acc <<= 6;
      n++;
      if (n == 4) {
        *o++ = static_cast<char>((acc >> 16) & 0xFF);
        if (pad == 1) *o++ = static_cast<char>((acc >> 8) & 0xFF);
        // Nothing but line breaks may follow the padding.
        for (size_t k = i + 1; k < in.size(); k++) {
          if (in[k] != '\r' && in[k] != '\n') {
            i = k;
            return bad();
          }
        }
        return done();
      }
      continue;
    }
    uint8_t v = kBase64Values[c];
    if (v == kNotBase64 || pad) return bad();
    acc = (acc << 6) | v;
    if (++n == 4) {
      *o++ = static_cast<char>((acc >> 16) & 0xFF);
      *o++ = static_cast<char>((acc >> 8) & 0xFF);
      *o++ = static_cast<char>(acc & 0xFF);
      n = 0;
      acc = 0;
    }
  }
  if (n != 0) return Error{"illegal base64 data at input byte " + std::to_string(in.size())};
  return done();
}

}  // namespace request
}  // namespace ql

// The reader's hook for copying a run of plain characters at once (it ships
// one only for its own string streams, built with SSE).
template <>
template <>
inline void rapidjson::Reader::ScanCopyUnescapedString(ql::LineStream& is,
                                                       rapidjson::Reader::StackStream<char>& os) {
  const char* end = is.plainEnd();
  auto n = static_cast<rapidjson::SizeType>(end - is.pos());
  if (n != 0) std::memcpy(os.Push(n), is.pos(), n);
  is.skipTo(end);
}

namespace ql {

// The reader's stack holds one string at a time. It is sized to the line
// when a longer one comes: grown as it fills, it copied a large string
// again at each step, and once more for the terminator after the copy of a
// whole run.
struct RequestDecoder::Reader {
  explicit Reader(size_t bytes) : reader(nullptr, bytes), room(bytes) {}
  rapidjson::Reader reader;
  size_t room;
};

namespace {
// Lines shorter than this share one reader. Its stack is taken only when
// first used, so a connection that never speaks costs nothing.
constexpr size_t kMinRoom = 4096;
}  // namespace

RequestDecoder::RequestDecoder() = default;
RequestDecoder::~RequestDecoder() = default;

Result<Request> RequestDecoder::decode(std::string_view line) {
  if (!reader_ || reader_->room <= line.size()) {
    reader_.reset();  // the old room goes before the new is taken
    reader_ = std::make_unique<Reader>(std::max(kMinRoom, line.size() + 1));
  }
  LineStream is(line);
  return request::read(reader_->reader, line, is);
}

void RequestDecoder::release() { reader_.reset(); }

Result<Request> decodeRequest(std::string_view line) { return RequestDecoder().decode(line); }

namespace {

void key(std::string& out, const char* k) {
  out.push_back(',');
  out.push_back('"');
  out += k;
  out += "\":";
}

void stringMember(std::string& out, const char* k, const std::string& v) {
  if (v.empty()) return;
  key(out, k);
  json::appendString(out, v);
}

void intMember(std::string& out, const char* k, int64_t v) {
  if (v == 0) return;
  key(out, k);
  out += std::to_string(v);
}

}  // namespace

std::string encodeResponse(const Response& r) {
  std::string out = r.ok ? "{\"ok\":true" : "{\"ok\":false";
  stringMember(out, "error", r.error);
  stringMember(out, "helper", r.helper);
  stringMember(out, "kernel", r.kernel);
  stringMember(out, "status", r.status);
  intMember(out, "pid", r.pid);
  intMember(out, "since", r.since);
  stringMember(out, "log", r.log);
  stringMember(out, "message", r.message);
  if (!r.files.empty()) {
    key(out, "files");
    out.push_back('{');
    bool first = true;
    for (const auto& [name, digest] : r.files) {  // std::map: ascending byte order
      if (!first) out.push_back(',');
      first = false;
      json::appendString(out, name);
      out.push_back(':');
      json::appendString(out, digest);
    }
    out.push_back('}');
  }
  if (!r.dns.empty()) {
    key(out, "dns");
    out.push_back('[');
    for (size_t i = 0; i < r.dns.size(); i++) {
      if (i) out.push_back(',');
      json::appendString(out, r.dns[i]);
    }
    out.push_back(']');
  }
  stringMember(out, "wifi", r.wifi);
  stringMember(out, "ssid", r.ssid);
  intMember(out, "ms", r.ms);
  if (!r.skipped.empty()) {
    key(out, "skipped");
    out.push_back('[');
    for (size_t i = 0; i < r.skipped.size(); i++) {
      if (i) out.push_back(',');
      qlclient::appendCompact(out, r.skipped[i]);
    }
    out.push_back(']');
  }
  stringMember(out, "override", r.dnsOverride);
  stringMember(out, "reload", r.dnsReload);
  out += "}\n";
  return out;
}

}  // namespace ql

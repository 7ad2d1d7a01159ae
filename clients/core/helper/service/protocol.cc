#include "clients/core/helper/service/protocol.h"

#include <rapidjson/reader.h>

#include "common/json.h"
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

enum class Field { None, Cmd, Config, Name, Data, Keep, Link, Dns };

struct FieldName {
  const char* key;
  Field field;
};
constexpr FieldName kFields[] = {{"cmd", Field::Cmd},   {"config", Field::Config},
                                 {"name", Field::Name}, {"data", Field::Data},
                                 {"keep", Field::Keep}, {"link", Field::Link},
                                 {"dns", Field::Dns}};

// Exact match first, then without regard to letter case.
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

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding. Line breaks inside the text are skipped, as
// the application's encoder may wrap long files.
Result<std::string> decodeBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0, pad = 0;
  for (size_t i = 0; i < in.size(); i++) {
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
        out.push_back(static_cast<char>((acc >> 16) & 0xFF));
        if (pad == 1) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
        n = 0;
        acc = 0;
        // Nothing but line breaks may follow the padding.
        for (size_t k = i + 1; k < in.size(); k++) {
          if (in[k] != '\r' && in[k] != '\n') {
            i = k;
            return bad();
          }
        }
        return out;
      }
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || pad) return bad();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      n = 0;
      acc = 0;
    }
  }
  if (n != 0) return Error{"illegal base64 data at input byte " + std::to_string(in.size())};
  return out;
}

using Stream = rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream>;

// Decodes the request while the reader walks it once. Container depth is
// counted here (the request object is level 1) and `config` is captured as
// the exact bytes of its value.
class RequestHandler {
 public:
  RequestHandler(std::string_view line, const Stream& stream, Request& req)
      : line_(line), stream_(stream), req_(req) {}

  bool Null() { return scalar("null"); }
  bool Bool(bool) { return scalar("bool"); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar("number"); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string_view v(s, n);
    if (depth_ == 1 && field_ != Field::None) return topString(v);
    if (depth_ == 2 && inKeep_) {
      req_.keep.emplace_back(v);
      return true;
    }
    return scalar("string");
  }
  bool StartObject() { return open(false); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1) {
      field_ = fieldFor(std::string_view(s, n));
      if (field_ == Field::Config) configStart_ = valueStart(stream_.Tell());
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(true); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  std::string failure;

 private:
  // After a key, the value starts past the blanks and the colon.
  size_t valueStart(size_t pos) const {
    while (pos < line_.size() && (line_[pos] == ' ' || line_[pos] == '\t' ||
                                  line_[pos] == '\n' || line_[pos] == '\r' || line_[pos] == ':')) {
      pos++;
    }
    return pos;
  }

  bool fail(std::string m) {
    if (failure.empty()) failure = std::move(m);
    return false;
  }

  const char* fieldName() const {
    for (const FieldName& f : kFields) {
      if (f.field == field_) return f.key;
    }
    return "";
  }

  bool scalar(const char* kind) {
    if (depth_ == 0) {
      if (std::string_view(kind) == "null") return true;  // null: every field empty
      return fail(std::string("cannot decode ") + kind + " into a request");
    }
    if (depth_ == 1) {
      if (field_ == Field::Config) return captureConfig(stream_.Tell());
      if (field_ == Field::None || std::string_view(kind) == "null") return true;
      return fail(std::string("cannot decode ") + kind + " into field " + fieldName());
    }
    if (depth_ == 2 && inKeep_) {
      if (std::string_view(kind) == "null") {
        req_.keep.emplace_back();
        return true;
      }
      return fail(std::string("cannot decode ") + kind + " into an element of field keep");
    }
    return true;
  }

  bool topString(std::string_view v) {
    switch (field_) {
      case Field::Cmd: req_.cmd = v; break;
      case Field::Name: req_.name = v; break;
      case Field::Link: req_.link = v; break;
      case Field::Dns: req_.dns = v; break;
      case Field::Config: return captureConfig(stream_.Tell());
      case Field::Data: {
        Result<std::string> d = decodeBase64(v);
        if (!d.ok()) return fail(d.message());
        req_.data = std::move(*d);
        break;
      }
      case Field::Keep: return fail("cannot decode string into field keep");
      case Field::None: break;
    }
    return true;
  }

  // `end` is where the value's text ends: scalars are consumed before their
  // event, a closing bracket only after it.
  bool captureConfig(size_t end) {
    req_.config.assign(line_.substr(configStart_, end - configStart_));
    return true;
  }

  bool open(bool array) {
    if (++depth_ > kMaxRequestDepth) return fail("exceeded max depth");
    if (depth_ == 1) {
      if (array) return fail("cannot decode array into a request");
      return true;
    }
    if (depth_ == 2) {
      if (field_ == Field::Keep && array) {
        inKeep_ = true;
        req_.keep.clear();
        return true;
      }
      if (field_ != Field::None && field_ != Field::Config) {
        return fail(std::string("cannot decode ") + (array ? "array" : "object") +
                    " into field " + fieldName());
      }
    }
    if (depth_ == 3 && inKeep_) {
      return fail(std::string("cannot decode ") + (array ? "array" : "object") +
                  " into an element of field keep");
    }
    return true;
  }

  bool close() {
    depth_--;
    if (depth_ == 1) {
      inKeep_ = false;
      if (field_ == Field::Config) return captureConfig(stream_.Tell() + 1);
    }
    return true;
  }

  std::string_view line_;
  const Stream& stream_;
  Request& req_;
  size_t depth_ = 0;
  Field field_ = Field::None;
  bool inKeep_ = false;
  size_t configStart_ = 0;
};

}  // namespace

Result<Request> decodeRequest(std::string_view line) {
  Request req;
  rapidjson::MemoryStream ms(line.data(), line.size());
  Stream is(ms);
  RequestHandler handler(line, is, req);
  // Room for the longest string the line can hold, taken once: growing the
  // reader's stack step by step copied a large value several times over.
  rapidjson::Reader reader(nullptr, line.size() + 1);
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult pr = reader.Parse<kFlags>(is, handler);
  if (pr.IsError()) {
    if (!handler.failure.empty()) return Error{handler.failure};
    return Error{json::readerMessage(pr.Code(), pr.Offset(), line)};
  }
  std::string trailing = json::trailingMessage(line, is.Tell());
  if (!trailing.empty()) return Error{trailing};
  return req;
}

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
  out += "}\n";
  return out;
}

}  // namespace ql

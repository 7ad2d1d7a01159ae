// The request line's reader, over any rapidjson input stream. The daemon
// reads over a stream that copies runs of plain string bytes at once
// (protocol.cc); the tests read the same lines one character at a time, the
// reader's general path, and expect the same requests and the same errors.
#pragma once

#include <rapidjson/reader.h>

#include <string>
#include <string_view>

#include "clients/core/helper/service/protocol.h"
#include "common/json_reading.h"

namespace ql::request {

// Standard Base64 with padding; line breaks inside the text are skipped.
Result<std::string> decodeBase64(std::string_view in);

enum class Field { None, Cmd, Config, Name, Data, Keep, Link, Dns };

// The member a key names: exact match first, then without regard to case.
Field fieldFor(std::string_view key);
const char* fieldName(Field f);

// Decodes the request while the reader walks it once. Container depth is
// counted here (the request object is level 1) and `config` is captured as
// the exact bytes of its value. `stream` must be the stream the reader
// reads, so that its position tells where a value ends.
template <typename Stream>
class Handler : public json::LiteralNumbersOnly {
 public:
  Handler(std::string_view line, const Stream& stream, Request& req)
      : line_(line), stream_(stream), req_(req) {}

  bool Null() { return scalar("null"); }
  bool Bool(bool) { return scalar("bool"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    // A number beyond a double gets the configuration reader's answer
    // wherever it stands (RapidJSON's own check lets some through, 1e309
    // among them): the line is refused where the number starts.
    if (!json::finiteLiteral(std::string_view(s, n))) {
      return fail(json::readerMessage(rapidjson::kParseErrorNumberTooBig, stream_.Tell() - n, line_));
    }
    return scalar("number");
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string_view v(s, n);
    if (depth_ == 1 && field_ != Field::None) return topString(v);
    if (depth_ == 2 && inKeep_) {
      req_.keep.add(v);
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

  bool scalar(const char* kind) {
    if (depth_ == 0) {
      if (std::string_view(kind) == "null") return true;  // null: every field empty
      return fail(std::string("cannot decode ") + kind + " into a request");
    }
    if (depth_ == 1) {
      if (field_ == Field::Config) return captureConfig(stream_.Tell());
      if (field_ == Field::None || std::string_view(kind) == "null") return true;
      return fail(std::string("cannot decode ") + kind + " into field " + fieldName(field_));
    }
    if (depth_ == 2 && inKeep_) {
      if (std::string_view(kind) == "null") {
        req_.keep.add({});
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
                    " into field " + fieldName(field_));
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

// Reads `line` from `is`, a stream over exactly its bytes that reads '\0'
// past the end. `reader` may be reused: it keeps its room between lines.
template <typename Stream>
Result<Request> read(rapidjson::Reader& reader, std::string_view line, Stream& is) {
  Request req;
  Handler<Stream> handler(line, is, req);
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

}  // namespace ql::request

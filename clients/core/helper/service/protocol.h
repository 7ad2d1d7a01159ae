// The control protocol's records: one JSON object per line in each direction.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clients/core/qlclient/skip_node.h"
#include "common/error.h"
#include "common/json_reader.h"

namespace ql {

inline constexpr char kHelperVersion[] = "1";
// The request object is level 1, so a configuration in it may nest as deep
// as the configuration's reader admits, and no deeper: the refusal comes
// before the reader's stack grows past that.
inline constexpr size_t kMaxRequestDepth = config::kMaxNesting + 1;

// Names packed end to end. A keep list of short names can hold millions of
// them in one line, and a string object each took ten to twenty times the
// line's own size; here a name costs its bytes and four more. A line is far
// below 4 GiB (Server::kMaxLine), which the offsets rely on.
class NameList {
 public:
  NameList() = default;
  NameList(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) add(n);
  }
  void add(std::string_view name) {
    bytes_.append(name);
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
  void clear() {
    std::string().swap(bytes_);
    std::vector<uint32_t>().swap(ends_);
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }

  class Iterator {
   public:
    Iterator(const NameList& list, size_t i) : list_(&list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      i_++;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const NameList* list_;
    size_t i_;
  };
  bool operator==(const NameList& o) const = default;
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, size()); }

 private:
  std::string bytes_;
  std::vector<uint32_t> ends_;
};

// A decoded request line. Missing keys read as empty values.
struct Request {
  std::string cmd;
  std::string config;  // the exact JSON text of "config" (empty when absent)
  std::string name;
  std::string data;    // decoded from Base64
  NameList keep;
  std::string link;
  std::string dns;
};

// An answer. Every key but "ok" is left out of the line when empty.
struct Response {
  bool ok = false;
  std::string error;
  std::string helper;
  std::string kernel;
  std::string status;
  int64_t pid = 0;
  int64_t since = 0;
  std::string log;
  std::string message;
  std::map<std::string, std::string> files;  // ascending byte order
  std::vector<std::string> dns;
  std::string wifi;
  std::string ssid;
  int64_t ms = 0;
  std::vector<qlclient::skippedNode> skipped;
  // "override": "given up" while the watcher has stopped pointing a system
  // DNS that keeps being changed back at the kernel.
  std::string dnsOverride;
  // "reload": "failing" while the kernel runs with the network DNS of an
  // earlier network because the reload for the current one keeps failing.
  std::string dnsReload;

  static Response success() {
    Response r;
    r.ok = true;
    return r;
  }
  static Response failure(std::string message) {
    Response r;
    r.error = std::move(message);
    return r;
  }
};

// Decodes one non-blank request line. The error message is the reader's and
// goes after "bad request: ".
Result<Request> decodeRequest(std::string_view line);

// Decodes the request lines of one connection. Between lines it keeps the
// room its largest string took, so that a run of large lines does not
// fault the same pages in anew each time, until release().
class RequestDecoder {
 public:
  RequestDecoder();
  ~RequestDecoder();
  RequestDecoder(const RequestDecoder&) = delete;
  RequestDecoder& operator=(const RequestDecoder&) = delete;

  // As decodeRequest.
  Result<Request> decode(std::string_view line);
  // Frees the room kept.
  void release();

 private:
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

// The answer line: compact JSON, keys in record order, then a line feed.
std::string encodeResponse(const Response& r);

}  // namespace ql

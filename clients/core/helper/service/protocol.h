// The control protocol's records: one JSON object per line in each direction.
#pragma once

#include <cstdint>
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

// A decoded request line. Missing keys read as empty values.
struct Request {
  std::string cmd;
  std::string config;  // the exact JSON text of "config" (empty when absent)
  std::string name;
  std::string data;    // decoded from Base64
  std::vector<std::string> keep;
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

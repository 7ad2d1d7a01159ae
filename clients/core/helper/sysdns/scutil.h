// Reads the macOS system configuration store through /usr/sbin/scutil and
// parses the tool's textual dump of dictionaries. Stateless; callable from
// any thread. The tool runs through a Runner so tests can feed canned dumps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/process.h"

namespace ql {

struct ScutilEntry;
struct ScutilValue;

// One dictionary or array body of the dump. Arrays are tables keyed by the
// decimal index of each element ("0", "1", ...).
class ScutilTable {
 public:
  ScutilTable() = default;
  ScutilTable(const ScutilTable&) = default;
  ScutilTable(ScutilTable&&) noexcept = default;
  ScutilTable& operator=(const ScutilTable&) = default;
  ScutilTable& operator=(ScutilTable&&) noexcept = default;
  // Nested bodies are torn down with a worklist, so no depth of nesting puts
  // the thread's stack at risk.
  ~ScutilTable();

  // The entry stored under `key`, or null.
  const ScutilValue* find(std::string_view key) const;
  // The entry's text when it is a text, else empty.
  std::string_view text(std::string_view key) const;
  // Stores `value` under `key`, replacing an earlier entry with that key.
  void set(std::string key, ScutilValue value);
  const std::vector<ScutilEntry>& entries() const { return entries_; }

 private:
  std::vector<ScutilEntry> entries_;                  // in order of first appearance
  std::unordered_map<std::string, size_t> index_;     // key -> position in entries_
};

// A text, or a nested body.
struct ScutilValue {
  std::variant<std::string, ScutilTable> v;
  const std::string* text() const { return std::get_if<std::string>(&v); }
  const ScutilTable* table() const { return std::get_if<ScutilTable>(&v); }
};

struct ScutilEntry {
  std::string key;
  ScutilValue value;
};

// One key's result: a table, or absent ("No such key", missing output, or a
// failed tool run). Looking up an absent result reads as an empty table.
using ScutilResult = std::optional<ScutilTable>;

// The entry `key` of a result, or null when absent.
const ScutilValue* scutilFind(const ScutilResult& result, std::string_view key);
// The text entry `key` of a result; empty when absent or not a text.
std::string_view scutilText(const ScutilResult& result, std::string_view key);

// Runs "/usr/sbin/scutil" with one "show KEY" line per key on its standard
// input and returns exactly keys.size() results, the i-th for the i-th key.
// Never fails: a tool that cannot start or exits non-zero gives all absent.
std::vector<ScutilResult> scutilShow(Runner& runner, const std::vector<std::string>& keys);

// Parses the tool's standard output for `count` keys; always returns
// exactly `count` results. Unrecognised lines are passed over.
std::vector<ScutilResult> parseScutil(std::string_view output, size_t count);

// The parser's state for one parse: the output's lines and the next to read.
class scutilParser {
 public:
  explicit scutilParser(std::string_view output);
  // The next line that is not blank once trimmed of white space, trimmed;
  // nothing when the lines are used up.
  std::optional<std::string_view> next();
  // Reads one body after its opening line, up to and including its "}" (or
  // to the end of the lines), and returns it. Nested bodies are read in a
  // loop, not by recursion.
  ScutilTable block();

 private:
  std::vector<std::string_view> lines_;
  size_t pos_ = 0;
};

// One of the tool's arrays as texts in element order (by numeric index).
// Non-tables give an empty list; elements whose key is not a 64-bit decimal
// integer or whose value is a table are left out.
std::vector<std::string> scutilArray(const ScutilValue* value);

}  // namespace ql

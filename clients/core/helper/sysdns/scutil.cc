#include "clients/core/helper/sysdns/scutil.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "common/unicode.h"

namespace ql {
namespace {

constexpr std::string_view kScutil = "/usr/sbin/scutil";
constexpr std::string_view kSeparator = " : ";

bool opensBody(std::string_view s) { return s == "<dictionary> {" || s == "<array> {"; }

// Base 10, optional sign, leading zeros allowed, must fit 64 bits.
std::optional<int64_t> parseIndex(std::string_view s) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct item {
  int64_t index;
  std::string value;
};

}  // namespace

const ScutilValue* ScutilTable::find(std::string_view key) const {
  for (const ScutilEntry& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

std::string_view ScutilTable::text(std::string_view key) const {
  const ScutilValue* v = find(key);
  const std::string* t = v ? v->text() : nullptr;
  return t ? std::string_view(*t) : std::string_view();
}

void ScutilTable::set(std::string key, ScutilValue value) {
  for (ScutilEntry& e : entries_) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  entries_.push_back(ScutilEntry{std::move(key), std::move(value)});
}

const ScutilValue* scutilFind(const ScutilResult& result, std::string_view key) {
  return result ? result->find(key) : nullptr;
}

std::string_view scutilText(const ScutilResult& result, std::string_view key) {
  return result ? result->text(key) : std::string_view();
}

std::vector<ScutilResult> scutilShow(Runner& runner, const std::vector<std::string>& keys) {
  // No "quit": the end of input ends the tool's session.
  std::string input;
  for (const std::string& k : keys) input += "show " + k + "\n";
  Result<RunOutput> r = runner.run({std::string(kScutil)}, input, Capture::Stdout);
  if (!r.ok() || !r->success()) return std::vector<ScutilResult>(keys.size());
  return parseScutil(r->out, keys.size());
}

std::vector<ScutilResult> parseScutil(std::string_view output, size_t count) {
  scutilParser p(output);
  std::vector<ScutilResult> results;
  results.reserve(count);
  while (results.size() < count) {
    std::optional<std::string_view> line = p.next();
    if (!line) break;
    if (*line == "No such key") {
      results.emplace_back();
    } else if (*line == "<dictionary> {") {
      results.emplace_back(p.block());
    }
  }
  results.resize(count);
  return results;
}

scutilParser::scutilParser(std::string_view output) {
  size_t start = 0;
  while (true) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) {
      lines_.push_back(output.substr(start));
      break;
    }
    lines_.push_back(output.substr(start, nl - start));
    start = nl + 1;
  }
}

std::optional<std::string_view> scutilParser::next() {
  while (pos_ < lines_.size()) {
    std::string_view line = trimSpace(lines_[pos_++]);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

ScutilTable scutilParser::block() {
  ScutilTable table;
  while (std::optional<std::string_view> line = next()) {
    if (*line == "}") break;
    size_t sep = line->find(kSeparator);
    if (sep == std::string_view::npos) continue;
    std::string key(line->substr(0, sep));
    std::string_view rest = line->substr(sep + kSeparator.size());
    if (opensBody(rest)) {
      table.set(std::move(key), ScutilValue{block()});
    } else {
      table.set(std::move(key), ScutilValue{std::string(rest)});
    }
  }
  return table;
}

std::vector<std::string> scutilArray(const ScutilValue* value) {
  const ScutilTable* table = value ? value->table() : nullptr;
  if (!table) return {};
  std::vector<item> items;
  for (const ScutilEntry& e : table->entries()) {
    std::optional<int64_t> index = parseIndex(e.key);
    const std::string* text = e.value.text();
    if (index && text) items.push_back(item{*index, *text});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const item& a, const item& b) { return a.index < b.index; });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (item& i : items) out.push_back(std::move(i.value));
  return out;
}

}  // namespace ql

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
  // from_chars takes a leading "-" but not "+", so the plus is removed by hand; the check after it
  // keeps "+-4" from being read as -4.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end check rejects trailing characters, as in "1x"; the error code covers "-" alone and
  // numbers beyond 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct item {
  int64_t index;
  std::string value;
};

}  // namespace

ScutilTable::~ScutilTable() {
  std::vector<ScutilTable> work;
  auto drain = [&work](ScutilTable& t) {
    for (ScutilEntry& e : t.entries_) {
      auto* sub = std::get_if<ScutilTable>(&e.value.v);
      // Moving a nested body out leaves it without entries, so when clear() below destroys it, its
      // own destructor finds nothing to descend into.
      if (sub && !sub->entries_.empty()) work.push_back(std::move(*sub));
    }
    t.entries_.clear();
    t.index_.clear();
  };
  drain(*this);
  while (!work.empty()) {
    ScutilTable t = std::move(work.back());
    work.pop_back();
    drain(t);
  }
}

// The pointer leads into entries_, so a later set(), which may reallocate that vector, can
// invalidate it.
const ScutilValue* ScutilTable::find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].value;
}

std::string_view ScutilTable::text(std::string_view key) const {
  const ScutilValue* v = find(key);
  const std::string* t = v ? v->text() : nullptr;
  return t ? std::string_view(*t) : std::string_view();
}

void ScutilTable::set(std::string key, ScutilValue value) {
  // The size before the push is the position the new entry will get. The key is copied into the
  // index here, because it is moved into the entry afterwards. A repeated key keeps its first
  // position and only changes its value.
  auto [it, added] = index_.try_emplace(key, entries_.size());
  if (!added) {
    entries_[it->second].value = std::move(value);
    return;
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
  // Output from a failed run is dropped even if part of it could be parsed.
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
      // block() moves the shared cursor past the closing "}", so dictionaries nested inside are
      // not mistaken for answers to later keys.
      results.emplace_back(p.block());
    }
  }
  // Keys left without an answer are filled in as absent.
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
  struct Open {
    ScutilTable table;
    std::string key;  // where it goes in the body that encloses it
  };
  std::vector<Open> stack(1);
  ScutilTable outermost;
  // Ends the innermost open body; true when that was the outermost one.
  auto close = [&] {
    Open done = std::move(stack.back());
    stack.pop_back();
    if (stack.empty()) {
      outermost = std::move(done.table);
      return true;
    }
    stack.back().table.set(std::move(done.key), ScutilValue{std::move(done.table)});
    return false;
  };
  while (true) {
    std::optional<std::string_view> line = next();
    if (!line) {
      while (!close()) {
      }
      return outermost;
    }
    if (*line == "}") {
      if (close()) return outermost;
      continue;
    }
    size_t sep = line->find(kSeparator);
    if (sep == std::string_view::npos) continue;
    std::string key(line->substr(0, sep));
    std::string_view rest = line->substr(sep + kSeparator.size());
    if (opensBody(rest)) {
      stack.push_back(Open{ScutilTable(), std::move(key)});
    } else {
      stack.back().table.set(std::move(key), ScutilValue{std::string(rest)});
    }
  }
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
  // Keys such as "7" and "007" are distinct in the table but equal as indexes; the stable sort
  // keeps them in order of appearance.
  std::stable_sort(items.begin(), items.end(),
                   [](const item& a, const item& b) { return a.index < b.index; });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (item& i : items) out.push_back(std::move(i.value));
  return out;
}

}  // namespace ql

#include "clients/core/helper/kernel/hooks.h"

#include "common/json.h"
#include "common/log.h"

namespace ql {
namespace {

// A byte-level walk over text already known to be valid JSON: only
// strings and nesting matter for finding where a value ends.

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isJsonSpace(t[i])) i++;
  return i;
}

size_t skipString(std::string_view t, size_t i) {
  for (i++; i < t.size(); i++) {
    if (t[i] == '\\') {
      i++;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !isJsonSpace(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') i++;
    return i;
  }
  int depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = skipString(t, i);
      continue;
    }
    if (c == '{' || c == '[') depth++;
    if (c == '}' || c == ']') depth--;
    i++;
    if (depth == 0) break;
  }
  return i;
}

// A member name as its decoded text: names may be written with escapes.
std::string decodeName(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() >= 2 ? token.size() - 2 : 0));
  }
  Result<json::Value> v = json::parse(token);
  return v.ok() && v->isString() ? v->text() : std::string();
}

std::vector<std::string> arrayElements(std::string_view arr) {
  std::vector<std::string> out;
  size_t i = skipSpace(arr, 1);
  while (i < arr.size() && arr[i] != ']') {
    size_t end = skipValue(arr, i);
    out.emplace_back(arr.substr(i, end - i));
    i = skipSpace(arr, end);
    if (i < arr.size() && arr[i] == ',') i = skipSpace(arr, i + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string> rawArrayMember(std::string_view text, std::string_view key) {
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return {};
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t nameEnd = skipString(text, i);
    std::string name = decodeName(text.substr(i, nameEnd - i));
    size_t valueStart = skipSpace(text, skipSpace(text, nameEnd) + 1);  // past ':'
    size_t valueEnd = skipValue(text, valueStart);
    if (name == key) {
      if (valueStart >= text.size() || text[valueStart] != '[') return {};
      return arrayElements(text.substr(valueStart, valueEnd - valueStart));
    }
    i = skipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return {};
}

std::optional<Pruning> skipFailedNode(const SkipFailedNodeFn& skip, std::string_view config,
                                      std::string_view line) {
  if (!skip) return std::nullopt;
  Result<std::string> out = skip(config, line);
  if (!out.ok()) return std::nullopt;
  Result<json::Value> v = json::parse(*out);
  if (!v.ok() || !v->isObject()) return std::nullopt;
  const json::Value* cfg = v->find("config");
  const json::Value* skipped = v->find("skipped");
  if (cfg == nullptr || !cfg->isString() || cfg->text().empty()) return std::nullopt;
  if (skipped == nullptr || !skipped->isArray()) return std::nullopt;
  return Pruning{cfg->text(), rawArrayMember(*out, "skipped")};
}

void applyGoogleCn(const ApplyGoogleCnFn& apply, std::string_view config) {
  if (!apply) return;
  Status s = apply(config);
  if (!s.ok()) logLine("google cn rewrite: " + s.message());
}

}  // namespace ql

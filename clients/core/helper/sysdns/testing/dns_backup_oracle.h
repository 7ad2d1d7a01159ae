// The DNS backup's file form through the general JSON value type, the
// reader and writer apart from the configuration tree that the backup is
// checked against (by its test and its fuzz target): the table written as
// that encoder writes it, and a text read, or refused, as that reader
// reads it.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/core/helper/sysdns/dns_backup.h"
#include "common/json.h"

namespace ql::sysdnstest {

inline std::string oracleEncode(const DNSBackup& backup) {
  json::Value root = json::Value::object();
  for (const auto& [name, servers] : backup) {
    json::Value list = json::Value::array();
    for (const std::string& s : servers) list.items().push_back(json::Value::string(s));
    root.members().push_back(json::Member{name, std::move(list)});
  }
  return json::encode(root);
}

inline std::optional<DNSBackup> oracleParse(std::string_view text) {
  Result<json::Value> root = json::parse(text);
  if (!root.ok() || !root->isObject()) return std::nullopt;
  DNSBackup backup;
  for (const json::Member& m : root->members()) {
    std::vector<std::string> list;
    if (!m.value.isNull() && !m.value.isArray()) return std::nullopt;
    for (const json::Value& s : m.value.items()) {
      if (!s.isString()) return std::nullopt;
      list.push_back(s.text());
    }
    backup[m.key] = std::move(list);
  }
  return backup;
}

// True when two of the table's names differ only in bytes that are not
// UTF-8, which both are written as (U+FFFD), so that the file cannot tell
// them apart. Which of them the configuration tree keeps, and under which
// spelling, is its own judgement; the general reader keeps both.
inline bool namesWrittenAlike(const DNSBackup& backup) {
  std::vector<std::string_view> names;
  for (const auto& entry : backup) names.push_back(entry.first);
  std::stable_sort(names.begin(), names.end(), json::nameBefore);
  for (size_t i = 1; i < names.size(); i++) {
    if (!json::nameBefore(names[i - 1], names[i])) return true;
  }
  return false;
}

}  // namespace ql::sysdnstest

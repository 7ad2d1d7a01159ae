// The general JSON tree read the way the configuration tree reads a
// document: a name repeated in an object keeps only its last value. Tests
// hold the configuration tree's encodings against the general encoder,
// which is written independently of it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/testing/json_value.h"

namespace ql::testing {

inline void keepLastOfEachName(json::Value& v) {
  for (json::Value& item : v.items()) keepLastOfEachName(item);
  std::vector<json::Member>& members = v.members();
  std::set<std::string> seen;
  std::vector<json::Member> kept;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (!seen.insert(it->key).second) continue;
    keepLastOfEachName(it->value);
    kept.insert(kept.begin(), std::move(*it));
  }
  members = std::move(kept);
}

}  // namespace ql::testing

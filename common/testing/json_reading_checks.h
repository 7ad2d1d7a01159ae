// Checks on what the JSON reader read, shared by its tests and its fuzz
// target.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_tree.h"

namespace ql::testing {

// True when some object of `v` holds a name twice, names written alike
// (each invalid byte as U+FFFD) counting as one: the tree keeps only the
// last value of such names, the general reader every member.
inline bool repeatsAName(const json::Value& v) {
  if (v.isArray()) return std::any_of(v.items().begin(), v.items().end(), repeatsAName);
  if (!v.isObject()) return false;
  std::vector<std::string> names;
  for (const json::Member& m : v.members()) {
    if (repeatsAName(m.value)) return true;
    names.push_back(m.key);
  }
  auto before = [](const std::string& a, const std::string& b) { return json::nameBefore(a, b); };
  std::sort(names.begin(), names.end(), before);
  return std::adjacent_find(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
           return !before(a, b) && !before(b, a);
         }) != names.end();
}

// True when every text of `n` marked plain holds no byte that a writer must
// escape or check; `marked` counts the texts so marked.
inline bool plainMarksHold(const config::Node& n, size_t& marked) {
  auto plain = [](std::string_view t) {
    return std::none_of(t.begin(), t.end(), [](char c) {
      auto b = static_cast<unsigned char>(c);
      return b < 0x20 || b >= 0x80 || std::string_view("\"\\<>&").find(c) != std::string_view::npos;
    });
  };
  if (n.isString()) {
    marked += n.plain;
    return !n.plain || plain(n.str());
  }
  if (n.isArray()) {
    return std::all_of(n.elements().begin(), n.elements().end(),
                       [&](const config::Node& e) { return plainMarksHold(e, marked); });
  }
  if (!n.isObject()) return true;
  return std::all_of(n.fields().begin(), n.fields().end(), [&](const config::Member& m) {
    marked += m.namePlain;
    return (!m.namePlain || plain(m.key())) && plainMarksHold(m.value, marked);
  });
}

}  // namespace ql::testing

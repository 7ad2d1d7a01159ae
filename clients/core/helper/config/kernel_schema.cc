#include "clients/core/helper/config/kernel_schema.h"

#include <algorithm>
#include <bit>

namespace ql::config::schema {
namespace {

using detail::kPlaces;

// Names in order of length first: most names that the document holds and
// the table does not are told from a row by their length alone, without a
// call to compare bytes.
constexpr bool shorter(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  if (a.empty() || a[0] != b[0]) return !a.empty() && a[0] < b[0];
  return a < b;
}

struct ByName {
  template <class Row>
  bool operator()(const Row* r, std::string_view name) const { return shorter(r->name, name); }
  template <class Row>
  bool operator()(std::string_view name, const Row* r) const { return shorter(name, r->name); }
};

// The types of each place in order of name; built at compile time.
struct TypeIndex {
  std::array<const Type*, std::size(kTypes)> rows{};
  std::array<size_t, kPlaces + 1> begin{};

  constexpr TypeIndex() {
    for (size_t i = 0; i < rows.size(); i++) rows[i] = &kTypes[i];
    std::sort(rows.begin(), rows.end(), [](const Type* a, const Type* b) {
      return a->place != b->place ? a->place < b->place : shorter(a->name, b->name);
    });
    for (size_t p = 0, i = 0; p <= kPlaces; p++) {
      while (i < rows.size() && static_cast<size_t>(rows[i]->place) < p) i++;
      begin[p] = i;
    }
  }

  const Type* find(Place place, std::string_view name) const {
    size_t p = static_cast<size_t>(place);
    auto from = rows.begin() + begin[p], to = rows.begin() + begin[p + 1];
    auto at = std::lower_bound(from, to, name, ByName{});
    return at != to && (*at)->name == name ? *at : nullptr;
  }
};
constexpr TypeIndex kTypeIndex;

// Per place, the rows that apply there: its own and the shared ones, in
// order of name, for one name the place's own first in table order and the
// shared one last. Built at compile time.
struct OptionIndex {
  static constexpr size_t kShared = std::count_if(std::begin(kOptions), std::end(kOptions),
                                                  [](const Option& o) { return o.place == Place::Any; });
  std::array<const Option*, std::size(kOptions) - kShared + kShared * kPlaces> rows{};
  std::array<size_t, kPlaces + 1> begin{};

  constexpr OptionIndex() {
    size_t n = 0;
    for (size_t p = 0; p < kPlaces; p++) {
      begin[p] = n;
      for (const Option& o : kOptions) {
        if (static_cast<size_t>(o.place) == p || (o.place == Place::Any && p != static_cast<size_t>(Place::Any))) {
          rows[n++] = &o;
        }
      }
      // The pointers into the table keep the table's order, and the shared
      // rows, which the table holds first, go after a place's own.
      std::sort(rows.begin() + begin[p], rows.begin() + n, [](const Option* a, const Option* b) {
        if (a->name != b->name) return shorter(a->name, b->name);
        if ((a->place == Place::Any) != (b->place == Place::Any)) return b->place == Place::Any;
        return a < b;
      });
    }
    begin[kPlaces] = n;
  }

  // The rows at `place` named `name`: found by their first, and as few as
  // the rows of one name are, walked from there.
  std::span<const Option* const> of(Place place, std::string_view name) const {
    size_t p = static_cast<size_t>(place);
    auto end = rows.begin() + begin[p + 1];
    auto from = std::lower_bound(rows.begin() + begin[p], end, name, ByName{});
    auto to = from;
    while (to != end && (*to)->name == name) ++to;
    return {from, to};
  }
};
constexpr OptionIndex kOptionIndex;

// Whether some row of rule `rule` is named `name`.
template <Rule rule>
bool namedByRule(std::string_view name) {
  static constexpr auto kNames = [] {
    std::array<std::string_view, std::size(kOptions)> names{};
    size_t n = 0;
    for (const Option& o : kOptions) {
      if (o.rule == rule) names[n++] = o.name;
    }
    return std::pair{names, n};
  }();
  return std::find(kNames.first.begin(), kNames.first.begin() + kNames.second, name) !=
         kNames.first.begin() + kNames.second;
}

}  // namespace

bool typed(Place p) {
  static constexpr auto kTyped = [] {
    std::array<bool, kPlaces> typed{};
    for (const Type& t : kTypes) typed[static_cast<size_t>(t.place)] = true;
    return typed;
  }();
  return kTyped[static_cast<size_t>(p)];
}

std::string_view placeName(Place p) {
  switch (p) {
    case Place::Inbound: return opt::kInbounds;
    case Place::Outbound: return opt::kOutbounds;
    case Place::Endpoint: return opt::kEndpoints;
    case Place::Service: return opt::kServices;
    case Place::DNSServer: return "dns.servers";
    case Place::RuleSet: return "route.rule_set";
    case Place::Transport: return opt::kTransport;
    case Place::Masquerade: return opt::kMasquerade;
    default: return "option";
  }
}

const Option* detail::findRow(Place place, std::string_view type, std::string_view name) {
  // The table places no row at Other or FreeMap: there only shared rows apply.
  for (const Option* o : kOptionIndex.of(place, name)) {
    if (o->place == Place::Any || o->type.empty() || o->type == type) return o;
  }
  return nullptr;
}

const Type* findType(Place place, std::string_view type) { return kTypeIndex.find(place, type); }

bool knownType(Place place, std::string_view type) { return findType(place, type) != nullptr; }

bool refusedType(Place place, std::string_view type) {
  const Type* t = findType(place, type);
  return t && t->refused;
}

bool untypedAllowed(Place place) {
  return std::find(std::begin(kUntypedPlaces), std::end(kUntypedPlaces), place) != std::end(kUntypedPlaces);
}

bool programOption(std::string_view name) { return namedByRule<Rule::Program>(name); }
bool childProgramOption(std::string_view name) { return namedByRule<Rule::ChildOptions>(name); }

bool managementService(std::string_view type) {
  if (type == "api") return true;
  for (const Option* o : kOptionIndex.of(Place::Service, opt::kListen)) {
    if (o->place == Place::Service && o->type == type && (o->classes & c(3))) return true;
  }
  return false;
}

Place memberPlace(Place parent, std::string_view name) {
  // Per parent, a bit for each of its nestings in kNestings.
  static constexpr auto kByParent = [] {
    static_assert(std::size(kNestings) <= 32);
    std::array<uint32_t, kPlaces> masks{};
    for (size_t i = 0; i < std::size(kNestings); i++) {
      for (size_t p = 0; p < kPlaces; p++) {
        if (kNestings[i].parent == Place::Any || static_cast<size_t>(kNestings[i].parent) == p) masks[p] |= 1u << i;
      }
    }
    return masks;
  }();
  for (uint32_t m = kByParent[static_cast<size_t>(parent)]; m != 0; m &= m - 1) {
    const Nesting& n = kNestings[std::countr_zero(m)];
    if (n.name == name) return n.place;
  }
  if (const Option* o = anywhere(name); o && o->rule == Rule::FreeMap) return Place::FreeMap;
  return Place::Other;
}

Place elementPlace(Place parent) {
  switch (parent) {
    case Place::Inbounds: return Place::Inbound;
    case Place::Outbounds: return Place::Outbound;
    case Place::Endpoints: return Place::Endpoint;
    case Place::Services: return Place::Service;
    case Place::DNSServers: return Place::DNSServer;
    case Place::RuleSets: return Place::RuleSet;
    default: return Place::Other;
  }
}

}  // namespace ql::config::schema

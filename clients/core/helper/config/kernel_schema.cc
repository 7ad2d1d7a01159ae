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

// The rows of a table in order of place and name, rows of one place and
// name in table order, and where each place's rows begin; built at compile
// time.
template <class Row, size_t N>
struct SortedIndex {
  std::array<const Row*, N> rows{};
  std::array<size_t, kPlaces + 1> begin{};

  constexpr explicit SortedIndex(const Row (&table)[N]) {
    for (size_t i = 0; i < N; i++) rows[i] = &table[i];
    // Rows of one place and name keep their order: the pointers into the
    // table tell them apart.
    std::sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) {
      if (a->place != b->place) return a->place < b->place;
      return a->name != b->name ? shorter(a->name, b->name) : a < b;
    });
    for (size_t p = 0, i = 0; p <= kPlaces; p++) {
      while (i < N && static_cast<size_t>(rows[i]->place) < p) i++;
      begin[p] = i;
    }
  }

  // The rows of `place` named `name`.
  std::span<const Row* const> of(Place place, std::string_view name) const {
    size_t p = static_cast<size_t>(place);
    auto [from, to] = std::equal_range(rows.begin() + begin[p], rows.begin() + begin[p + 1], name, Less{});
    return {from, to};
  }

  struct Less {
    bool operator()(const Row* r, std::string_view name) const { return shorter(r->name, name); }
    bool operator()(std::string_view name, const Row* r) const { return shorter(name, r->name); }
  };
};

constexpr SortedIndex kOptionIndex(kOptions);
constexpr SortedIndex kTypeIndex(kTypes);

const Type* typeRow(Place place, std::string_view type) {
  std::span<const Type* const> rows = kTypeIndex.of(place, type);
  return rows.empty() ? nullptr : rows.front();
}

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
    case Place::Inbound: return "inbounds";
    case Place::Outbound: return "outbounds";
    case Place::Endpoint: return "endpoints";
    case Place::Service: return "services";
    case Place::DNSServer: return "dns.servers";
    case Place::RuleSet: return "route.rule_set";
    case Place::Transport: return "transport";
    case Place::Masquerade: return "masquerade";
    default: return "option";
  }
}

const Option* detail::findRow(Place place, std::string_view type, std::string_view name) {
  // The table places no row at Other or FreeMap: there only shared rows apply.
  for (const Option* o : kOptionIndex.of(place, name)) {
    if (o->type.empty() || o->type == type) return o;
  }
  std::span<const Option* const> shared = kOptionIndex.of(Place::Any, name);
  return shared.empty() ? nullptr : shared.front();
}

bool knownType(Place place, std::string_view type) { return typeRow(place, type) != nullptr; }

bool refusedType(Place place, std::string_view type) {
  const Type* t = typeRow(place, type);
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
    if (o->type == type && (o->classes & c(3))) return true;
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

#include "clients/core/helper/config/kernel_schema.h"

#include <cstring>

#include <array>

namespace ql::config::schema {
namespace {

using detail::kPlaces;

// Rows by place, in fixed arrays: the index lives beside the table and
// allocates nothing on the vetting's heap.
template <class Row>
struct PlaceIndex {
  std::array<std::array<const Row*, 64>, kPlaces> rows{};
  std::array<uint8_t, kPlaces> count{};

  std::span<const Row* const> of(Place p) const {
    size_t i = static_cast<size_t>(p);
    return {rows[i].data(), count[i]};
  }
};

template <class Row, size_t N>
PlaceIndex<Row> byPlace(const Row (&table)[N]) {
  PlaceIndex<Row> index;
  for (const Row& r : table) {
    size_t i = static_cast<size_t>(r.place);
    // A full place drops rows, which the table test notices.
    if (index.count[i] < index.rows[i].size()) index.rows[i][index.count[i]++] = &r;
  }
  return index;
}

const PlaceIndex<Option>& optionsByPlace() {
  static const PlaceIndex<Option> index = byPlace(kOptions);
  return index;
}

const PlaceIndex<Type>& typesByPlace() {
  static const PlaceIndex<Type> index = byPlace(kTypes);
  return index;
}

// Names of the table are short and mostly differ in length or first byte,
// which are compared before a call to compare the rest.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// The rows of the shared field groups by their names' hash, at most three
// to a hash. Built at compile time.
struct AnyIndex {
  // Row numbers plus one; 0 ends a slot.
  std::array<std::array<uint8_t, 4>, 256> slots{};

  constexpr AnyIndex() {
    for (size_t i = 0; i < std::size(kOptions); i++) {
      if (kOptions[i].place != Place::Any) continue;
      auto& slot = slots[nameHash(kOptions[i].name)];
      size_t k = 0;
      while (slot[k] != 0) k++;
      // A slot holds three rows and its end; a fourth fails to compile.
      if (k + 1 >= slot.size()) throw "AnyIndex: slot full";
      slot[k] = static_cast<uint8_t>(i + 1);
    }
  }
};
static_assert(std::size(kOptions) < 255);
constexpr AnyIndex kAnyIndex;

}  // namespace

bool typed(Place p) {
  switch (p) {
    case Place::Inbound:
    case Place::Outbound:
    case Place::Endpoint:
    case Place::Service:
    case Place::DNSServer:
    case Place::RuleSet:
    case Place::Transport:
    case Place::Masquerade:
      return true;
    default:
      return false;
  }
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

const Option* Rows::findListed(std::string_view name) const {
  // The table places no row at Other or FreeMap: there only shared rows apply.
  for (const Option* o : optionsByPlace().of(place_)) {
    if (sameName(o->name, name) && (o->type.empty() || sameName(o->type, type_))) return o;
  }
  return detail::findAnywhere(name);
}

const Option* detail::findAnywhere(std::string_view name) {
  for (uint8_t i : kAnyIndex.slots[nameHash(name)]) {
    if (i == 0) return nullptr;
    const Option& o = kOptions[i - 1];
    if (sameName(o.name, name)) return &o;
  }
  return nullptr;
}

bool knownType(Place place, std::string_view type) {
  for (const Type* t : typesByPlace().of(place)) {
    if (sameName(t->name, type)) return true;
  }
  return false;
}

bool refusedType(Place place, std::string_view type) {
  for (const Type& t : kRefusedTypes) {
    if (t.place == place && t.name == type) return true;
  }
  return false;
}

bool untypedAllowed(Place place) {
  for (Place p : kUntypedPlaces) {
    if (p == place) return true;
  }
  return false;
}

Place memberPlace(Place parent, std::string_view name) {
  switch (parent) {
    case Place::Root:
      if (name == "inbounds") return Place::Inbounds;
      if (name == "outbounds") return Place::Outbounds;
      if (name == "endpoints") return Place::Endpoints;
      if (name == "services") return Place::Services;
      if (name == "dns") return Place::DNS;
      if (name == "route") return Place::Route;
      if (name == "experimental") return Place::Experimental;
      break;
    case Place::DNS:
      if (name == "servers") return Place::DNSServers;
      break;
    case Place::Route:
      if (name == "rule_set") return Place::RuleSets;
      break;
    case Place::Experimental:
      if (name == "clash_api") return Place::ClashAPI;
      if (name == "debug") return Place::Debug;
      if (name == "v2ray_api") return Place::V2RayAPI;
      if (name == "cache_file") return Place::CacheFile;
      break;
    case Place::Inbound:
      if (name == "tls") return Place::InboundTLS;
      if (name == "transport") return Place::Transport;
      break;
    case Place::Outbound:
      if (name == "transport") return Place::Transport;
      break;
    case Place::InboundTLS:
      if (name == "reality") return Place::Reality;
      if (name == "acme") return Place::ACME;
      break;
    case Place::Service:
      if (name == "tls") return Place::InboundTLS;
      break;
    default:
      break;
  }
  if (name == "masquerade") return Place::Masquerade;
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

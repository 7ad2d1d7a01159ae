/*
 * Rewrites a parsed configuration tree in place into the spelling the vetting and the kernel
 * share, and lists which members of such a tree carry a rule. canonicalize and judgedOptions both
 * start at Place::Root and recurse through a pair of methods, value and object, taking the place
 * of each child from the schema. The two walks have to treat places and free-form maps alike.
 * judgedOptions looks names up by exact spelling, so it expects a tree that canonicalize has
 * already finished with.
 */
#include "clients/core/helper/config/canonical.h"

#include <algorithm>

#include "clients/core/helper/config/kernel_options.h"
#include "clients/core/helper/config/kernel_schema.h"
#include "clients/core/helper/config/keys.h"
#include "common/unicode.h"

namespace ql {
namespace {

using config::Kind;
using config::Member;
using config::Node;
using config::Tree;
namespace schema = config::schema;
using schema::Place;
using schema::Rule;

// The classes of a row are a bit set with class n at bit n, so class 9 is tested with 1 << 9 =
// 512.
constexpr uint16_t kFreeFormClass = 1u << 9;

// A name that is already an option's spelling, as nearly every name is.
bool spelt(std::string_view name) { return config::optionASCIIName(name, config::namePrefix(name)); }

// How the member `name` of an object at `place` of type `type` holds its
// value: the row of the table, if any.
const schema::Option* rowOf(Place place, std::string_view type, std::string_view name) {
  if (place == Place::FreeMap) return nullptr;
  return schema::Rows(place, type).find(name);
}

bool freeForm(const schema::Option* o) { return o && (o->classes & kFreeFormClass) != 0; }

class Canonicalizer {
 public:
  explicit Canonicalizer(Tree& tree) : tree_(tree) {}

  // Renaming comes first because the type, the table rows and the places below are all looked up
  // by exact name: with "TYPE" still in the tree, the object would be read as having no type. The
  // first error ends the walk and leaves the tree partly rewritten.
  Status object(Node& n, Place place) {
    Status s = rename(n);
    if (!s.ok()) return s;
    // Only the rows of a known place depend on the type.
    const Node* type = place == Place::Other ? nullptr : Tree::find(n, config::opt::kType);
    std::string_view t = type && type->isString() ? type->str() : std::string_view();
    for (Member& m : n.fields()) {
      if (!m.value.isObject() && !m.value.isArray()) {
        // This test asks neither place nor type, so it holds in every object the walk enters. Only
        // the boolean true is refused; false stays in the tree.
        if (m.value.kind == Kind::Bool && m.value.boolean && m.key() == config::opt::kReuseAddr) {
          return Error{"config: option \"reuse_addr\" would let the kernel listen over another program's socket"};
        }
        continue;
      }
      const schema::Option* o = rowOf(place, t, m.key());
      if (freeForm(o)) {
        // The names are data; the values of a map of relays are option
        // objects again.
        if (o->rule == Rule::RelayMap && m.value.isObject()) {
          for (Member& relay : m.value.fields()) {
            s = value(relay.value, Place::Other);
            if (!s.ok()) return s;
          }
        }
        continue;
      }
      s = value(m.value, schema::memberPlace(place, m.key()));
      if (!s.ok()) return s;
    }
    return Status();
  }

  // A scalar or null root falls through as success. Array elements share one place, and null
  // elements are kept, since only members are dropped.
  Status value(Node& v, Place place) {
    if (place == Place::FreeMap) return Status();  // data, not options
    if (v.isObject()) return object(v, place);
    if (!v.isArray()) return Status();
    Place each = schema::elementPlace(place);
    for (Node& e : v.elements()) {
      Status s = value(e, each);
      if (!s.ok()) return s;
    }
    return Status();
  }

 private:
  // Drops the null members and respells the rest; the members are sorted
  // again when a name changed.
  Status rename(Node& n) {
    // The builder saw every name of most objects, and their bytes are not
    // read again; such an object without a null is left as it is.
    bool spelling = !n.optionNames;
    if (!spelling && std::none_of(n.members, n.members + n.size, [](const Member& m) {
          return m.value.kind == Kind::Null;
        })) {
      return Status();
    }
    // Compacts in place: out never runs ahead of the member being read, so no unread member is
    // overwritten. With a:1, b:null, c:2 the slots become a, c and the size drops from 3 to 2.
    Member* out = n.members;
    bool respelt = false;
    for (Member& m : n.fields()) {
      if (m.value.kind == Kind::Null) continue;
      Member kept = m;
      if (spelling && !spelt(kept.key())) {
        std::optional<std::string> name = optionSpelling(kept.key());
        if (!name) return Error{"config: unknown option " + quote(kept.key())};
        Node text = tree_.text(*name);
        kept.name = text.text;
        kept.nameSize = text.size;
        kept.namePlain = true;
        respelt = true;
      }
      *out++ = kept;
    }
    n.size = static_cast<uint32_t>(out - n.members);
    if (respelt) {
      // Folding can break the order: "Tag" sorts before "log" because capitals have smaller byte
      // values, but "tag" sorts after it. Dropping nulls alone keeps the order, so that case needs
      // no sort.
      std::sort(n.members, n.members + n.size, [](const Member& a, const Member& b) { return a.key() < b.key(); });
    }
    return Status();
  }

  Tree& tree_;
};

// Indexed by the numeric value of Rule, so the order has to follow the enumeration. The assertion
// below catches a wrong count, not two swapped names.
constexpr std::string_view kRuleNames[] = {
    "Path",  "WritePath", "ServedDir", "PathList", "HostsList", "Program",    "ChildOptions",
    "PrivateDir", "Netns", "Relay",    "RelayMap", "RelayAddress", "WildcardSNI", "Masquerade",
    "PluginOpts", "FreeMap", "Listener", "Cleaned", "Allowed",
};
static_assert(std::size(kRuleNames) == static_cast<size_t>(Rule::Allowed) + 1);

// The pointer's escapes of a name: "~" as "~0", "/" as "~1".
void appendToken(std::string& out, std::string_view name) {
  // Escaping in a single pass keeps an inserted "~" from being escaped again: "a/b~c" becomes
  // "a~1b~0c".
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
}

class Judge {
 public:
  std::vector<JudgedOption> out;

  void object(const Node& n, Place place, const std::string& at) {
    const Node* type = Tree::find(n, config::opt::kType);
    std::string_view t = type && type->isString() ? type->str() : std::string_view();
    // For these types a "path" member belongs to a URL, so the fallback on file-like names below
    // must not report it as a file path.
    bool urlPath = type && type->isString() &&
                   std::find(std::begin(config::opt::kURLPathTypes), std::end(config::opt::kURLPathTypes),
                             type->str()) != std::end(config::opt::kURLPathTypes);
    for (const Member& m : n.fields()) {
      std::string here = at + "/";
      appendToken(here, m.key());
      const schema::Option* o = rowOf(place, t, m.key());
      if (o) {
        if (o->rule != Rule::Allowed && o->rule != Rule::Cleaned && o->rule != Rule::Listener) {
          out.push_back({here, std::string(ruleName(static_cast<int>(o->rule)))});
        }
        if (freeForm(o)) {
          if (o->rule == Rule::RelayMap && m.value.isObject()) {
            for (const Member& relay : m.value.fields()) {
              std::string r = here + "/";
              appendToken(r, relay.key());
              value(relay.value, Place::Other, r);
            }
          }
          continue;
        }
      } else if (fileKey(m.key()) && !(m.key() == config::opt::kPath && urlPath)) {
        out.push_back({here, "Path"});
      }
      // A member that was itself reported is still walked, so entries for its children follow it
      // in the list.
      value(m.value, schema::memberPlace(place, m.key()), here);
    }
  }

  void value(const Node& v, Place place, const std::string& at) {
    if (place == Place::FreeMap) return;
    if (v.isObject()) return object(v, place, at);
    if (!v.isArray()) return;
    Place each = schema::elementPlace(place);
    for (size_t i = 0; i < v.size; i++) value(v.items[i], each, at + "/" + std::to_string(i));
  }
};

}  // namespace

std::optional<std::string> optionSpelling(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t w;
    char32_t r = decodeRune(name, i, &w);
    i += w;
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    if (r == 0x017F) r = 's';
    if (r == 0x212A) r = 'k';
    // Tested after folding, so capitals, the long s and the Kelvin sign have already become ASCII.
    // What passes fits in one char, which makes the cast below lossless.
    if (!((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '_')) return std::nullopt;
    out.push_back(static_cast<char>(r));
  }
  return out;
}

Status canonicalize(Tree& tree) {
  Canonicalizer c(tree);
  return c.value(tree.root, Place::Root);
}

std::vector<JudgedOption> judgedOptions(const Node& root) {
  Judge j;
  // The empty pointer stands for the root, so its members come out as "/log" or "/inbounds".
  j.value(root, Place::Root, "");
  return std::move(j.out);
}

std::string_view ruleName(int r) {
  return r >= 0 && static_cast<size_t>(r) < std::size(kRuleNames) ? kRuleNames[r] : "?";
}

}  // namespace ql

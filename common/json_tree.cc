#include "common/json_tree.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/json_write.h"

namespace ql::config {
namespace {

constexpr size_t kChunkSize = 64u << 10;

// `a` < `b` in byte order, as std::string_view compares them; the first
// bytes, which mostly decide, are compared before a call to compare more.
bool bytesBefore(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a[0] == b[0]) return a < b;
  return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
}

}  // namespace

// `align` is a power of two (an alignof), so the padding is a mask away.
void* Tree::alloc(size_t bytes, size_t align) {
  auto padding = [align](const std::byte* at) { return (0 - reinterpret_cast<uintptr_t>(at)) & (align - 1); };
  size_t pad = padding(cur_);
  if (cur_ == nullptr || pad + bytes > left_) [[unlikely]] {
    // A block larger than a chunk gets a chunk of its own.
    size_t size = std::max(kChunkSize, bytes + align);
    chunks_.push_back(std::unique_ptr<std::byte[]>(new std::byte[size]));
    cur_ = chunks_.back().get();
    left_ = size;
    pad = padding(cur_);
  }
  std::byte* p = cur_ + pad;
  cur_ = p + bytes;
  left_ -= pad + bytes;
  return p;
}

Node* Tree::allocItems(size_t n) {
  return n ? static_cast<Node*>(alloc(n * sizeof(Node), alignof(Node))) : nullptr;
}

Member* Tree::allocMembers(size_t n) {
  return n ? static_cast<Member*>(alloc(n * sizeof(Member), alignof(Member))) : nullptr;
}

Member* Tree::lookup(const Node& object, std::string_view name) {
  if (!object.isObject()) return nullptr;
  auto fields = object.fields();
  auto it = std::lower_bound(fields.begin(), fields.end(), name,
                             [](const Member& m, std::string_view n) { return bytesBefore(m.key(), n); });
  return (it != fields.end() && it->key() == name) ? &*it : nullptr;
}

Node* Tree::find(const Node& object, std::string_view name) {
  Member* m = lookup(object, name);
  return m ? &m->value : nullptr;
}

void Tree::erase(Node& object, std::string_view name) {
  Member* m = lookup(object, name);
  if (m == nullptr) return;
  std::copy(m + 1, object.members + object.size, m);
  object.size--;
}

void Tree::set(Node& object, std::string_view name, Node value) {
  if (Member* m = lookup(object, name)) {
    m->value = value;
    return;
  }
  Node key = text(name);
  Member* block = allocMembers(object.size + 1);
  auto old = object.fields();
  auto split = std::lower_bound(old.begin(), old.end(), name,
                                [](const Member& m, std::string_view n) { return bytesBefore(m.key(), n); });
  Member* out = std::copy(old.begin(), split, block);
  *out++ = Member{key.text, key.size, false, value};
  std::copy(split, old.end(), out);
  object.members = block;
  object.size++;
}

Node Tree::text(std::string_view s) {
  char* p = static_cast<char*>(alloc(s.size() + 1, 1));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  Node n;
  n.kind = Kind::String;
  n.size = static_cast<uint32_t>(s.size());
  n.text = p;
  return n;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

TreeBuilder::TreeBuilder(std::shared_ptr<const char[]> storage, NameCheck* check) : check_(check) {
  tree_.keep(std::move(storage));
}

bool TreeBuilder::tokens(std::span<const Token> batch, std::string& failure) {
  for (const Token& t : batch) {
    if (!token(t, failure)) return false;
  }
  return true;
}

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080;

// Two names that are written as one text: the same bytes, or the same
// characters once each invalid UTF-8 byte reads as U+FFFD ("de\xfcault"
// and "de\xfdault" are both written "de\ufffdault"). Such names differ
// only where a byte from 0x80 stands, so differing prefixes without one
// tell them apart (`px` and `py` are their namePrefix).
bool sameName(std::string_view x, uint64_t px, std::string_view y, uint64_t py) {
  if (px == py && x == y) return true;
  if (px != py && ((px | py) & kHighBits) == 0) return false;
  return !json::nameBefore(x, y) && !json::nameBefore(y, x);
}

}  // namespace

template <bool kLook>
size_t TreeBuilder::sortInto(const Member* from, size_t count, Member* to, std::vector<SortKey>& keys, bool& look) {
  // Differing ASCII prefixes decide alone; anything else takes the order
  // json::encode writes members in. Names written alike keep their
  // document order, so that the last of them is known.
  auto before = [](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix && ((a.prefix | b.prefix) & kHighBits) == 0) return a.prefix < b.prefix;
    std::string_view x = a.member->key(), y = b.member->key();
    if (x == y) return a.member < b.member;
    if (json::nameBefore(x, y)) return true;
    return !json::nameBefore(y, x) && a.member < b.member;
  };
  // Only ever grown: the keys are written over, not appended.
  if (keys.size() < count) keys.resize(std::max(count, 2 * keys.size()));
  SortKey* k0 = keys.data();
  for (size_t i = 0; i < count; i++) {
    uint64_t prefix = namePrefix(from[i].key());
    if constexpr (kLook) look = look || !optionASCIIName(from[i].key(), prefix);
    k0[i] = SortKey{prefix, &from[i]};
  }
  if (count <= 16) {
    for (size_t i = 1; i < count; i++) {
      SortKey k = k0[i];
      size_t j = i;
      for (; j > 0 && before(k, k0[j - 1]); j--) k0[j] = k0[j - 1];
      k0[j] = k;
    }
  } else {
    std::sort(k0, k0 + count, before);
  }
  // Names written as one text are one name, as for the kernel's reader,
  // which reads each invalid byte as U+FFFD: only the last value stays, as
  // a map-based reader keeps it, and what is written reads back the same.
  size_t out = 0;
  for (size_t i = 0; i < count; i++) {
    if (i + 1 < count && sameName(k0[i].member->key(), k0[i].prefix, k0[i + 1].member->key(), k0[i + 1].prefix)) {
      continue;
    }
    to[out++] = *k0[i].member;
  }
  return out;
}

// The innermost container is complete: its pending children move to one
// block of the arena (members sorted by name), and it is added to its parent.
bool TreeBuilder::close(std::string& failure) {
  Frame f = frames_.back();
  frames_.pop_back();
  Node n;
  if (f.object) {
    size_t count = members_.size() - f.start;
    n.kind = Kind::Object;
    n.members = tree_.allocMembers(count);
    bool look = false;
    const Member* from = members_.data() + f.start;
    n.size = static_cast<uint32_t>(check_ ? sortInto<true>(from, count, n.members, sortKeys_, look)
                                          : sortInto<false>(from, count, n.members, sortKeys_, look));
    // Only the names of objects with a repeated or a less plain one need
    // the caller's rules.
    if (check_ && (look || n.size < count) && !checkObject(f, failure)) return false;
    n.optionNames = check_ && !look;
    members_.resize(f.start);
  } else {
    size_t count = items_.size() - f.start;
    n.kind = Kind::Array;
    n.size = static_cast<uint32_t>(count);
    n.items = tree_.allocItems(count);
    std::copy(items_.begin() + static_cast<ptrdiff_t>(f.start), items_.end(), n.items);
    items_.resize(f.start);
  }
  if (frames_.empty()) {
    tree_.root = n;
    return true;
  }
  add(n);
  return true;
}

bool TreeBuilder::checkObject(const Frame& f, std::string& failure) {
  std::span<const Member> members(members_.data() + f.start, members_.size() - f.start);
  const Frame* parent = frames_.empty() ? nullptr : &frames_.back();
  return check_->object(members, parent && parent->object ? &parent->key : nullptr, failure);
}

Result<Tree> parseTree(std::string_view json, size_t maxDepth) {
  TokenReader reader(json, maxDepth);
  TreeBuilder builder(reader.storage());
  Status s = reader.readValue(builder);
  if (!s.ok()) return s.error();
  return builder.take();
}

}  // namespace ql::config

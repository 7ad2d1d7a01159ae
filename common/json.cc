#include "common/json.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdlib>

namespace ql::json {

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.text_ = std::move(s);
  return v;
}
Value Value::number(std::string literal) {
  Value v;
  v.type_ = Type::Number;
  v.text_ = std::move(literal);
  return v;
}
Value Value::array() {
  Value v;
  v.type_ = Type::Array;
  return v;
}
Value Value::object() {
  Value v;
  v.type_ = Type::Object;
  return v;
}

Value::~Value() {
  // Trees may nest thousands of levels; tear them down with a worklist
  // instead of recursive destructors so no thread stack is at risk.
  if (items_.empty() && members_.empty()) return;
  std::vector<Value> work;
  // Moves out children that have children of their own, so clear() destroys just leaves and
  // emptied shells, whose destructors take the early return above.
  auto drain = [&work](Value& v) {
    for (Value& c : v.items_) {
      if (!c.items_.empty() || !c.members_.empty()) work.push_back(std::move(c));
    }
    for (Member& m : v.members_) {
      if (!m.value.items_.empty() || !m.value.members_.empty()) work.push_back(std::move(m.value));
    }
    v.items_.clear();
    v.members_.clear();
  };
  drain(*this);
  while (!work.empty()) {
    // The node must leave the vector before drain() runs, because drain() pushes onto the same
    // vector and may reallocate it.
    Value v = std::move(work.back());
    work.pop_back();
    drain(v);
  }
}


// The type is not checked: a null, Boolean or container has empty text and yields 0.
double Value::asDouble() const { return std::strtod(text_.c_str(), nullptr); }

// A linear scan in stored order. The parser keeps duplicate names, so the first one wins here.
const Value* Value::find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// The view points into the member's own text, so it lasts no longer than that text stays
// unchanged. An absent member, a non-string and an empty string look alike to the caller.
std::string_view Value::stringField(std::string_view key) const {
  const Value* v = find(key);
  return (v && v->isString()) ? std::string_view(v->text_) : std::string_view();
}

// Meant for objects: on another type find() returns null, so the member is appended where find()
// and encode() do not look. Appending may reallocate the members and invalidate pointers obtained
// from find().
void Value::set(std::string_view key, Value v) {
  if (Value* cur = find(key)) {
    *cur = std::move(v);
    return;
  }
  members_.push_back(Member{std::string(key), std::move(v)});
}

bool Value::erase(std::string_view key) {
  auto it = std::remove_if(members_.begin(), members_.end(),
                           [&](const Member& m) { return m.key == key; });
  bool removed = it != members_.end();
  members_.erase(it, members_.end());
  return removed;
}

namespace {

// Builds the tree without recursion: `stack_` holds the open containers. A
// container's parent is never appended to while the container is open, so
// the pointers stay valid.
class TreeBuilder : public LiteralNumbersOnly {
 public:
  explicit TreeBuilder(const ParseOptions& o) : opts_(o) {}

  bool Null() { return add(Value()) != nullptr; }
  bool Bool(bool b) { return add(Value::boolean(b)) != nullptr; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    std::string lit(s, n);
    if (!finiteLiteral(lit)) {
      failure_ = "number " + lit + " is out of range";
      return false;
    }
    return add(Value::number(std::move(lit))) != nullptr;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return add(Value::string(std::string(s, n))) != nullptr;
  }
  bool StartObject() { return open(Value::object()); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value root;
  std::string failure_;

 private:
  // Stores the value in the innermost open container, or as the root when none is open, and
  // returns its address inside the tree. open() needs that address, since the argument itself has
  // been moved from.
  Value* add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (top->isArray()) {
      top->items().push_back(std::move(v));
      return &top->items().back();
    }
    top->members().push_back(Member{std::move(key_), std::move(v)});
    key_.clear();
    return &top->members().back().value;
  }
  bool open(Value v) {
    // Checked before anything is added. With maxDepth 2, "[[[" opens two arrays, and the third
    // fails because 2 + 1 > 2.
    if (opts_.maxDepth && stack_.size() + 1 > opts_.maxDepth) {
      failure_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(add(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Held by reference, so the options must outlive the builder.
  const ParseOptions& opts_;
  std::vector<Value*> stack_;
  std::string key_;
};

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options, ParseError* detail) {
  // The same length either way, so every offset reported stays true of the
  // caller's text.
  std::string mended;
  // The caller's text is read-only, so a copy is made, but only when something must change. It is
  // declared outside this block because `text` goes on to refer to it.
  if (hasLoneSurrogateEscape(text)) {
    mended.assign(text);
    replaceLoneSurrogateEscapes(mended);
    text = mended;
  }
  TreeBuilder builder(options);
  rapidjson::Reader reader;
  // The stream is bounded by the size, so the text needs no terminator.
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
  // The iterative flag keeps nesting off the call stack. Stopping when done leaves whatever
  // follows the value to trailingMessage(), or unexamined when ignoreTrailing is set.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult pr = reader.Parse<kFlags>(is, builder);
  ParseError err;
  if (pr.IsError()) {
    err.offset = pr.Offset();
    err.atEnd = pr.Code() == rapidjson::kParseErrorDocumentEmpty || err.offset >= text.size();
    if (!builder.failure_.empty()) {
      err.message = builder.failure_;
      // The builder refused the input, so more text would not help, even if the refusal came at
      // the last byte.
      err.atEnd = false;
    } else {
      err.message = readerMessage(pr.Code(), err.offset, text);
    }
  } else if (!options.ignoreTrailing) {
    err.offset = is.Tell();
    err.message = trailingMessage(text, err.offset);
  }
  // An empty message means success; `detail` is left untouched in that case.
  if (!err.message.empty()) {
    if (detail) *detail = err;
    return Error{err.message};
  }
  return std::move(builder.root);
}

namespace {

// Literal keeps the spelling; Float64 normalises it, so "1.0" becomes "1" and "1E2" becomes "100".
void appendNumber(std::string& out, const Value& v, Numbers numbers) {
  if (numbers == Numbers::Literal) {
    out += v.text();
  } else {
    out += formatNumber(v.asDouble());
  }
}

void newline(std::string& out, int indent, size_t depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

// One open container of the iterative encoder.
struct Frame {
  // Frames point into the caller's tree, which must stay unchanged while encode() runs.
  const Value* v;
  size_t next = 0;
  std::vector<const Member*> order;  // objects: members in output order
};

}  // namespace

std::string encode(const Value& root, const EncodeOptions& o) {
  std::string out;
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container and returns true.
  auto begin = [&](const Value& v) {
    switch (v.type()) {
      case Type::Null: out += "null"; return false;
      case Type::Bool: out += v.asBool() ? "true" : "false"; return false;
      case Type::Number: appendNumber(out, v, o.numbers); return false;
      case Type::String: appendString(out, v.text()); return false;
      case Type::Array:
        if (v.items().empty()) {
          out += "[]";
          return false;
        }
        out.push_back('[');
        stack.push_back(Frame{&v, 0, {}});
        return true;
      case Type::Object: {
        if (v.members().empty()) {
          out += "{}";
          return false;
        }
        out.push_back('{');
        Frame f{&v, 0, {}};
        f.order.reserve(v.members().size());
        // Filled even when sorting is off, because the loop below takes an object's members from
        // `order`.
        for (const Member& m : v.members()) f.order.push_back(&m);
        if (o.sortKeys) {
          std::stable_sort(f.order.begin(), f.order.end(),
                           [](const Member* a, const Member* b) { return nameBefore(a->key, b->key); });
        }
        stack.push_back(std::move(f));
        return true;
      }
    }
    return false;
  };
  // A scalar or empty container leaves the stack empty, so the loop does not run.
  begin(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    bool isObj = f.v->isObject();
    size_t count = isObj ? f.order.size() : f.v->items().size();
    if (f.next == count) {
      // The closing bracket lines up with the line that opened it, one level less than its
      // children. With indent 2, {"a":[1]} puts 2 blanks before the name, 4 before the 1, 2 before
      // "]" and none before "}".
      if (o.indent) newline(out, o.indent, stack.size() - 1);
      out.push_back(isObj ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    if (o.indent) newline(out, o.indent, stack.size());
    const Value* child;
    if (isObj) {
      const Member* m = f.order[f.next];
      appendString(out, m->key);
      out += o.indent ? ": " : ":";
      child = &m->value;
    } else {
      child = &f.v->items()[f.next];
    }
    // Advanced before the child is begun, since opening a container pushes a frame and may move
    // this one.
    f.next++;
    begin(*child);  // may invalidate `f`
  }
  return out;
}

}  // namespace ql::json

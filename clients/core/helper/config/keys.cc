#include "clients/core/helper/config/keys.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "clients/core/helper/config/kernel_options.h"
#include "clients/core/helper/config/kernel_schema.h"
#include "common/json_bytes.h"
#include "common/json_tree.h"
#include "common/unicode.h"

namespace ql {
namespace {

using config::Token;
using config::TokenKind;
using config::TokenSink;

constexpr std::string_view kFileKeySuffixes[] = {"_path", "_directory", "_file",
                                                 "_files", "_paths", "_directories"};

// Appends the normal form of `name` to `out`. A byte that is not UTF-8
// reads as U+FFFD.
void appendNormalForm(std::string& out, std::string_view name) {
  size_t ascii = 0;
  while (ascii < name.size() && static_cast<unsigned char>(name[ascii]) < 0x80) ascii++;
  size_t from = out.size();
  out.append(name.data(), ascii);
  for (size_t k = from; k < out.size(); k++) {
    if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + ('a' - 'A'));
  }
  for (size_t i = ascii; i < name.size();) {
    size_t w;
    appendRune(out, foldNameRune(decodeRune(name, i, &w)));
    i += w;
  }
}

// Checks member names object by object as the tokens pass. Only objects need
// state: a member name always belongs to the innermost open object, so the
// arrays in between need none.
class KeyValidator final : public TokenSink {
 public:
  explicit KeyValidator(TokenSink* next) : next_(next) {}

  bool tokens(std::span<const Token> batch, std::string& failure) override {
    for (const Token& t : batch) {
      switch (t.kind) {
        case TokenKind::BeginObject:
          frames_.push_back(Frame{seen_.size(), norms_.size(), nullptr});
          break;
        case TokenKind::EndObject:
          norms_.resize(frames_.back().normsMark);
          seen_.resize(frames_.back().firstSeen);
          frames_.pop_back();
          break;
        case TokenKind::Key:
          if (!member(t.text, failure)) return false;
          break;
        default:
          break;
      }
    }
    return next_ == nullptr || next_->tokens(batch, failure);
  }

 private:
  // Objects with more members than this get a hash set of their names.
  static constexpr size_t kLinearLimit = 32;

  // A normal form: the name itself in the reader's storage (`text`), or
  // bytes of norms_, which may move as it grows. `head` (its namePrefix) and
  // its size tell most names apart without a comparison.
  struct Span {
    const char* text;
    size_t offset, size;
    uint64_t head;
  };
  struct Frame {
    size_t firstSeen;  // this object's first entry in seen_
    size_t normsMark;  // norms_ size when the object opened
    std::unique_ptr<std::unordered_set<std::string>> many;
  };

  bool member(std::string_view name, std::string& failure) {
    uint64_t word = config::namePrefix(name);
    Span m{name.data(), 0, name.size(), word};
    // Most names are ASCII without capitals; they are their own normal form
    // and are compared where the reader keeps them.
    if (!config::lowerASCIIName(name, word)) {
      m = Span{nullptr, norms_.size(), 0, 0};
      appendNormalForm(norms_, name);
      m.size = norms_.size() - m.offset;
      m.head = config::namePrefix(view(m));
    }
    if (!firstSighting(m)) {
      failure = "duplicate option " + quote(name);
      return false;
    }
    seen_.push_back(m);
    return true;
  }

  // True when no earlier member of the innermost object had normal form `m`.
  bool firstSighting(Span m) {
    Frame& f = frames_.back();
    std::string_view norm = view(m);
    if (f.many) return f.many->emplace(norm).second;
    for (size_t i = f.firstSeen; i < seen_.size(); i++) {
      const Span& s = seen_[i];
      if (s.head == m.head && s.size == m.size && view(s) == norm) return false;
    }
    if (seen_.size() - f.firstSeen == kLinearLimit) {
      f.many = std::make_unique<std::unordered_set<std::string>>();
      for (size_t i = f.firstSeen; i < seen_.size(); i++) f.many->emplace(view(seen_[i]));
      f.many->emplace(norm);
    }
    return true;
  }

  std::string_view view(Span s) const {
    return s.text ? std::string_view(s.text, s.size) : std::string_view(norms_).substr(s.offset, s.size);
  }

  TokenSink* next_;
  std::vector<Frame> frames_;  // the open objects, innermost last
  std::vector<Span> seen_;     // normal forms seen in the open objects, by object
  std::string norms_;          // their bytes
};

}  // namespace

bool fileKeyEnding(std::string_view name) {
  if (name == "path" || name == "directory") return true;
  for (std::string_view suffix : kFileKeySuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

std::string normalForm(std::string_view name) {
  std::string out;
  appendNormalForm(out, name);
  return out;
}

Status validateConfigKeys(config::TokenReader& reader, config::TokenSink* next) {
  KeyValidator validator(next);
  return reader.readValue(validator);
}

bool OptionNameCheck::object(std::span<const config::Member> members, const std::string_view*,
                             std::string& failure) {
  norms_.clear();
  forms_.clear();
  for (const config::Member& m : members) {
    size_t from = norms_.size();
    appendNormalForm(norms_, m.key());
    forms_.push_back(Form{from, norms_.size() - from, &m});
  }
  // Sorted, a repeated normal form lies next to its first sighting; a sort
  // keeps an object of many members from costing its square.
  auto view = [&](const Form& f) { return std::string_view(norms_).substr(f.offset, f.size); };
  std::sort(forms_.begin(), forms_.end(), [&](const Form& a, const Form& b) {
    std::string_view x = view(a), y = view(b);
    return x != y ? x < y : a.member < b.member;
  });
  for (size_t i = 1; i < forms_.size(); i++) {
    if (view(forms_[i]) == view(forms_[i - 1])) {
      failure = "duplicate option " + quote(forms_[i].member->key());
      return false;
    }
  }
  return true;
}

}  // namespace ql

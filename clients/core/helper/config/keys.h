// Option-name validation of a kernel configuration.
//
// The kernel matches option names without regard to case, and of two
// members that it reads as one option the last wins. No object may hold two
// such names: which one the vetting saw would be a guess. (Every other name
// is spelt as its option before the vetting: canonical.h.)
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/json_tree.h"
#include "common/error.h"

namespace ql {

// True when member `name` holds file paths: exactly "path" or "directory",
// or ending with "_path", "_directory", "_file", "_files", "_paths" or
// "_directories". Case-sensitive.
bool fileKeyEnding(std::string_view name);  // the test past the last letter
inline bool fileKey(std::string_view name) {
  // Every file key ends in one of these letters; most names do not.
  if (name.empty()) return false;
  char last = name.back();
  return (last == 'h' || last == 'y' || last == 'e' || last == 's') && fileKeyEnding(name);
}

// The normal form of a member name: U+017F (long s) becomes "s", then every
// character its Unicode simple lower-case mapping. Invalid UTF-8 bytes
// become U+FFFD.
std::string normalForm(std::string_view name);

// Reads one value from `reader` and refuses, in document order, the first
//  - member whose normal form another member of the same object already
//    had: "duplicate option %q" with the later name as written.
// The reader's own failures are returned unchanged ("EOF" when the input
// ends first). When `next` is given, the tokens are handed on to it batch
// by batch as they pass, so that a tree can be built in the same pass;
// `next` may stop the read too.
Status validateConfigKeys(config::TokenReader& reader, config::TokenSink* next = nullptr);

// The same rules for a TreeBuilder, judged object by object as the tree is
// built: a document passes them exactly when it passes validateConfigKeys.
// An object that breaks a rule is refused as it closes, with one of its
// refusals; which one, and whether it is the document's first, is not
// fixed (validateConfigKeys reports the first).
class OptionNameCheck final : public config::NameCheck {
 public:
  bool object(std::span<const config::Member> members, const std::string_view* key, std::string& failure) override;

 private:
  struct Form {
    size_t offset, size;  // the normal form's bytes in norms_
    const config::Member* member;
  };
  std::string norms_;
  std::vector<Form> forms_;
};

}  // namespace ql

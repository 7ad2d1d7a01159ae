// The configuration tree and its encoder, as the start path uses them:
// whatever the token reader accepts,
//  - the place the encoder reports for a node holds exactly what that node
//    encodes to at its depth, so a value can be cut out there;
//  - the local DNS servers spliced into the kept text give the bytes of
//    decoding the text, replacing them in the tree and encoding it whole
//    (for texts that encode back to themselves: a tree whose member names
//    hold invalid UTF-8 may sort differently once they read back as U+FFFD).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "clients/core/helper/sysdns/dnsconfig.h"
#include "common/json_encode.h"
#include "common/json_tree.h"

namespace {

using ql::config::Node;

// Up to `limit` nodes of the tree, in document order of a depth-first walk.
std::vector<const Node*> someNodes(const Node& root, size_t limit) {
  std::vector<const Node*> out, work{&root};
  while (!work.empty() && out.size() < limit) {
    const Node* n = work.back();
    work.pop_back();
    out.push_back(n);
    if (n->isArray()) {
      for (const Node& c : n->elements()) work.push_back(&c);
    } else if (n->isObject()) {
      for (const ql::config::Member& m : n->fields()) work.push_back(&m.value);
    }
  }
  return out;
}

void checkSpans(const Node& root) {
  std::vector<const Node*> marked = someNodes(root, 64);
  std::vector<ql::config::TextSpan> spans;
  std::string text = ql::config::encodeTree(root, 0, marked, spans);
  if (text != ql::config::encodeTree(root)) std::abort();
  for (size_t i = 0; i < marked.size(); i++) {
    const ql::config::TextSpan& s = spans[i];
    if (s.begin > s.end || s.end > text.size()) std::abort();
    if (text.compare(s.begin, s.end - s.begin, ql::config::encodeTreeAt(*marked[i], s.depth)) != 0) std::abort();
  }
}

void checkLocalServers(const Node& root) {
  ql::LocalDNSSpans places(root);
  std::string text = places.encode(root, 0);
  ql::Result<ql::config::Tree> again = ql::config::parseTree(text);
  if (!again.ok()) std::abort();
  if (ql::config::encodeTree(again->root) != text) return;
  for (const std::vector<std::string>& dns :
       {std::vector<std::string>{"192.0.2.53"}, std::vector<std::string>{"2001:db8::53", "192.0.2.53"}}) {
    ql::Result<std::string> want = ql::rewriteLocalDNS(text, dns);
    ql::Result<std::string> got = places.rewrite(text, dns);
    if (!want.ok() || !got.ok() || *want != *got) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ql::Result<ql::config::Tree> tree = ql::config::parseTree(text);
  if (!tree.ok()) return 0;
  checkSpans(tree->root);
  checkLocalServers(tree->root);
  return 0;
}

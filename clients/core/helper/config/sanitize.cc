#include "clients/core/helper/config/sanitize.h"

#include <arpa/inet.h>

#include <cstring>

#include "clients/core/helper/config/encode.h"
#include "clients/core/helper/config/keys.h"
#include "clients/core/helper/config/paths.h"
#include "clients/core/helper/config/token_reader.h"
#include "clients/core/helper/config/tree.h"
#include "common/fileutil.h"
#include "common/unicode.h"

namespace ql {
namespace {

using config::Kind;
using config::Node;
using config::Tree;

// Levels at which the kernel no longer prints its info-level "sing-box
// started" line, which the supervisor waits for before it calls a start
// good; without it a healthy kernel would be stopped after the wait.
constexpr std::string_view kSilencingLevels[] = {"warn", "error", "fatal", "panic"};

void cleanLog(Tree& tree) {
  Node* log = Tree::find(tree.root, "log");
  if (log == nullptr || !log->isObject()) return;
  Tree::erase(*log, "output");
  if (Node* level = Tree::find(*log, "level"); level && level->isString()) {
    for (std::string_view l : kSilencingLevels) {
      if (level->str() == l) {
        *level = tree.text("info");
        break;
      }
    }
  }
  if (Node* disabled = Tree::find(*log, "disabled"); disabled && disabled->kind == Kind::Bool) {
    disabled->boolean = false;
  }
}

Status cleanClashAPI(Node& clash) {
  Tree::erase(clash, "external_ui");
  Tree::erase(clash, "external_ui_download_url");
  Tree::erase(clash, "external_ui_download_detour");
  const Node* ctl = Tree::find(clash, "external_controller");
  if (ctl && ctl->isString() && ctl->size > 0 && !loopback(ctl->str())) {
    return Error{"config: clash_api.external_controller " + quote(ctl->str()) +
                 " must be a loopback address"};
  }
  return Status();
}

Status cleanExperimental(Tree& tree, const std::string& runDir) {
  Node* exp = Tree::find(tree.root, "experimental");
  if (exp == nullptr || !exp->isObject()) return Status();
  if (Node* clash = Tree::find(*exp, "clash_api"); clash && clash->isObject()) {
    Status s = cleanClashAPI(*clash);
    if (!s.ok()) return s;
  }
  if (Node* cache = Tree::find(*exp, "cache_file"); cache && cache->isObject()) {
    tree.set(*cache, "path", tree.text(joinPath(runDir, "cache.db")));
  }
  return Status();
}

// Go-style host:port split: the port follows the last colon; a host with a
// colon must be in brackets, and brackets appear nowhere else.
bool splitHost(std::string_view hostport, std::string_view& host) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t noOpen = 0, noClose = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = hostport.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
  }
  return hostport.find('[', noOpen) == std::string_view::npos &&
         hostport.find(']', noClose) == std::string_view::npos;
}

bool loopbackIP(std::string_view host) {
  // inet_pton reads up to a NUL, which would hide whatever follows it.
  if (host.find('\0') != std::string_view::npos) return false;
  std::string h(host);
  unsigned char a[16];
  if (inet_pton(AF_INET, h.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), a) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, kMapped, sizeof kMapped) == 0) return a[12] == 127;
  return std::memcmp(a, kLoopback6, sizeof kLoopback6) == 0;
}

}  // namespace

bool loopback(std::string_view address) {
  std::string_view host;
  if (!splitHost(address, host)) return false;
  return host == "localhost" || loopbackIP(host);
}

Result<std::string> sanitizeConfig(std::string_view config, const std::vector<std::string>& allowedDirs,
                                   const std::string& runDir) {
  if (config.empty()) return Error{"config is empty"};
  // One pass of the reader both validates the names and builds the tree;
  // the tree's root is judged only after the names and the trailing text
  // have passed, as if the document were decoded afterwards.
  config::TokenReader reader(config);
  config::TreeBuilder builder(reader.storage());
  Status valid = validateConfigKeys(reader, &builder);
  if (!valid.ok()) return valid.error("config: ");
  if (!reader.atEnd()) return Error{"config: trailing JSON data"};
  Tree tree = builder.take();
  if (!tree.root.isObject() && tree.root.kind != Kind::Null) {
    return Error{std::string("config: root is ") + config::kindName(tree.root.kind) + ", not an object"};
  }
  cleanLog(tree);
  Status s = cleanExperimental(tree, runDir);
  if (s.ok()) s = checkPaths(tree.root, allowedDirs, runDir);
  if (!s.ok()) return s.error();
  return config::encodeTree(tree.root, config.size());
}

}  // namespace ql

#include "clients/core/helper/config/sanitize.h"

#include "clients/core/helper/config/address.h"
#include "clients/core/helper/config/canonical.h"
#include "clients/core/helper/config/helper_files.h"
#include "common/json_encode.h"
#include "clients/core/helper/config/kernel_options.h"
#include "clients/core/helper/config/kernel_schema.h"
#include "clients/core/helper/config/keys.h"
#include "clients/core/helper/config/paths.h"
#include "common/json_reader.h"
#include "common/json_tree.h"
#include "common/fileutil.h"
#include "common/unicode.h"

namespace ql {
namespace {

using config::Kind;
using config::Node;
using config::Tree;
namespace opt = config::opt;

// Levels at which the kernel no longer prints its info-level "sing-box
// started" line, which the supervisor waits for before it calls a start
// good; without it a healthy kernel would be stopped after the wait.
constexpr std::string_view kSilencingLevels[] = {"warn", "error", "fatal", "panic"};

void cleanLog(Tree& tree) {
  Node* log = Tree::find(tree.root, opt::kLog);
  if (log == nullptr || !log->isObject()) return;
  Tree::erase(*log, opt::kOutput);
  if (Node* level = Tree::find(*log, opt::kLevel); level && level->isString()) {
    for (std::string_view l : kSilencingLevels) {
      if (level->str() == l) {
        *level = tree.text("info");
        break;
      }
    }
  }
  if (Node* disabled = Tree::find(*log, opt::kDisabled); disabled && disabled->kind == Kind::Bool) {
    disabled->boolean = false;
  }
}

// A listener without authentication stays on loopback, where only this
// machine's users reach it. `where` names the option in the message.
Status loopbackListener(const Node& object, std::string_view name, std::string_view where) {
  const Node* listen = Tree::find(object, name);
  if (listen && listen->isString() && listen->size > 0 && !loopback(listen->str())) {
    return Error{"config: " + std::string(where) + " " + quote(listen->str()) + " must be a loopback address"};
  }
  return Status();
}

Status cleanClashAPI(Node& clash) {
  Tree::erase(clash, opt::kExternalUI);
  Tree::erase(clash, opt::kExternalUIDownloadURL);
  Tree::erase(clash, opt::kExternalUIDownloadDetour);
  return loopbackListener(clash, opt::kExternalController, "clash_api.external_controller");
}

Status cleanExperimental(Tree& tree, const std::string& runDir) {
  Node* exp = Tree::find(tree.root, opt::kExperimental);
  if (exp == nullptr || !exp->isObject()) return Status();
  if (Node* clash = Tree::find(*exp, opt::kClashAPI); clash && clash->isObject()) {
    Status s = cleanClashAPI(*clash);
    if (!s.ok()) return s;
  }
  if (Node* cache = Tree::find(*exp, opt::kCacheFile); cache && cache->isObject()) {
    tree.set(*cache, opt::kPath, tree.text(joinPath(runDir, config::kPinnedCacheFile)));
  }
  for (std::string_view api : {opt::kDebug, opt::kV2RayAPI}) {
    const Node* o = Tree::find(*exp, api);
    if (o == nullptr || !o->isObject()) continue;
    Status s = loopbackListener(*o, opt::kListen, std::string(api) + "." + std::string(opt::kListen));
    if (!s.ok()) return s;
  }
  return Status();
}

// The kernel may keep time for itself, but not set the whole machine's clock.
void cleanNTP(Tree& tree) {
  Node* ntp = Tree::find(tree.root, opt::kNTP);
  if (ntp == nullptr || !ntp->isObject()) return;
  if (Node* w = Tree::find(*ntp, opt::kWriteToSystem); w && w->kind == Kind::Bool) w->boolean = false;
}

// Members of the root array `list` that are objects.
template <class F>
Status eachObject(Tree& tree, std::string_view list, F f) {
  Node* items = Tree::find(tree.root, list);
  if (items == nullptr || !items->isArray()) return Status();
  for (Node& n : items->elements()) {
    if (!n.isObject()) continue;
    Status s = f(n);
    if (!s.ok()) return s;
  }
  return Status();
}

// ACME without a data directory keeps its account and certificates under
// root's home, outside every allowed directory; the run directory's "acme"
// takes its place.
void pinACME(Tree& tree, Node& listener, const std::string& runDir) {
  Node* tls = Tree::find(listener, opt::kTLS);
  if (tls == nullptr || !tls->isObject()) return;
  Node* acme = Tree::find(*tls, opt::kACME);
  if (acme == nullptr || !acme->isObject()) return;
  const Node* dir = Tree::find(*acme, opt::kDataDirectory);
  if (dir == nullptr || (dir->isString() && dir->size == 0)) {
    tree.set(*acme, opt::kDataDirectory, tree.text(joinPath(runDir, config::kPinnedACME)));
  }
}

bool managementService(const Node& service) {
  const Node* type = Tree::find(service, opt::kType);
  return type && type->isString() && config::schema::managementService(type->str());
}

// A service listens on every address when "listen" is absent, so a
// management service must name a loopback address.
Status vetService(Tree& tree, Node& service, const std::string& runDir) {
  if (managementService(service)) {
    const Node* listen = Tree::find(service, opt::kListen);
    std::string_view host = listen && listen->isString() ? listen->str() : std::string_view();
    if (!loopbackIP(host)) return Error{"config: services.listen " + quote(host) + " must be a loopback address"};
  }
  pinACME(tree, service, runDir);
  return Status();
}

Status cleanListeners(Tree& tree, const std::string& runDir) {
  Status s = eachObject(tree, opt::kInbounds, [&](Node& n) {
    pinACME(tree, n, runDir);
    return Status();
  });
  if (!s.ok()) return s;
  return eachObject(tree, opt::kServices, [&](Node& n) { return vetService(tree, n, runDir); });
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

// The refusal of a document that the names judged object by object or the
// reader refused: the first in document order, a name's or the syntax's
// after it, which the validation that walks the tokens in order finds.
Error refusal(std::string_view config) {
  config::TokenReader reader(config);
  Status valid = validateConfigKeys(reader);
  if (!valid.ok()) return valid.error("config: ");
  // Not reached: both ways refuse the same documents.
  return Error{"config: invalid option names"};
}

}  // namespace

bool loopback(std::string_view address) {
  std::string_view host;
  if (!splitHost(address, host)) return false;
  // The kernel resolves a fully qualified "localhost." alike.
  return host == "localhost" || host == "localhost." || loopbackIP(host);
}

Result<config::Tree> vetConfig(std::string_view config, const std::vector<std::string>& allowedDirs,
                               const std::string& runDir) {
  if (config.empty()) return Error{"config is empty"};
  // One pass of the reader builds the tree and judges the names object by
  // object as they complete; the tree's root is judged only after the names
  // and the trailing text have passed, as if the document were decoded
  // afterwards.
  config::TokenReader reader(config);
  OptionNameCheck names;
  config::TreeBuilder builder(reader.storage(), &names);
  if (!reader.readValue(builder).ok()) return refusal(config);
  if (!reader.atEnd()) return Error{"config: trailing JSON data"};
  Tree tree = builder.take();
  if (!tree.root.isObject() && tree.root.kind != Kind::Null) {
    return Error{std::string("config: root is ") + config::kindName(tree.root.kind) + ", not an object"};
  }
  // Everything after this judges the form the kernel is handed.
  Status s = canonicalize(tree);
  if (!s.ok()) return s.error();
  cleanLog(tree);
  cleanNTP(tree);
  s = cleanExperimental(tree, runDir);
  if (s.ok()) s = cleanListeners(tree, runDir);
  if (s.ok()) s = checkPaths(tree.root, allowedDirs, runDir);
  if (!s.ok()) return s.error();
  return tree;
}

Result<std::string> sanitizeConfig(std::string_view config, const std::vector<std::string>& allowedDirs,
                                   const std::string& runDir) {
  Result<Tree> tree = vetConfig(config, allowedDirs, runDir);
  if (!tree.ok()) return tree.error();
  return config::encodeTree(tree->root, config.size());
}

}  // namespace ql

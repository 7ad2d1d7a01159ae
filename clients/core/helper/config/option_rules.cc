/*
 * Judges single kernel options by key and pulls out the file paths buried in their text. vetOption
 * is the entry: it refuses options meant for child programs, hands a masquerade to vetMasquerade
 * and splits plugin options with pluginOptions. Nothing is kept between calls, and `paths` is only
 * appended to, so a caller that reuses the vector must clear it between members.
 */
#include "clients/core/helper/config/option_rules.h"

#include "clients/core/helper/config/address.h"
#include "clients/core/helper/config/kernel_options.h"
#include "clients/core/helper/config/kernel_schema.h"
#include "common/unicode.h"

namespace ql {
namespace {

using config::Kind;
using config::Node;
namespace opt = config::opt;

// An empty text is not empty here, so "extra_args": "" is still refused.
bool empty(const Node& v) { return v.kind == Kind::Null || ((v.isArray() || v.isObject()) && v.size == 0); }

// A reverse proxy aimed at this machine would relay anyone who reaches the
// inbound to the services kept on loopback, the remote-control API first.
Status vetProxyURL(std::string_view name, std::string_view url, std::vector<std::string>* files) {
  auto parts = splitURL(url);
  if (!parts.ok()) return Error{"config: " + std::string(name) + " " + quote(url) + " " + parts.message()};
  // With a null `files`, a file URL falls through to the scheme test and is refused.
  if (files && parts->scheme == "file") {
    files->push_back(parts->path);
    return Status();
  }
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Error{"config: " + std::string(name) + " " + quote(url) + " must be an http or https URL"};
  }
  if (reachesThisMachine(parts->host)) {
    return Error{"config: " + std::string(name) + " " + quote(url) + " must not proxy to this machine"};
  }
  return Status();
}

Status vetMasquerade(const Node& value, std::vector<std::string>& paths) {
  // An empty text leaves the masquerade off.
  if (value.isString()) return value.size == 0 ? Status() : vetProxyURL(opt::kMasquerade, value.str(), &paths);
  if (!value.isObject()) return Status();
  const Node* type = config::Tree::find(value, opt::kType);
  const Node* url = config::Tree::find(value, opt::kURL);
  // Other shapes pass here; the walk in paths.cc still visits the object's own members.
  if (!type || !type->isString() || type->str() != opt::kMasqueradeProxy || !url || !url->isString()) {
    return Status();
  }
  return vetProxyURL("masquerade.url", url->str(), nullptr);
}

}  // namespace

std::vector<std::string> pluginOptions(std::string_view opts, std::string_view name) {
  std::vector<std::string> values;
  std::string key, val;
  bool inValue = false;
  auto finish = [&] {
    // "cert=" yields an empty value, while a bare "cert" yields none.
    if (inValue && key == name) values.push_back(val);
    key.clear();
    val.clear();
    inValue = false;
  };
  for (size_t i = 0; i < opts.size(); i++) {
    char c = opts[i];
    // An escaped character skips the separator tests below, so "\;" cannot end an option.
    if (c == '\\' && i + 1 < opts.size()) {
      (inValue ? val : key).push_back(opts[++i]);
    } else if (c == ';') {
      finish();
    } else if (c == '=' && !inValue) {
      // Only the first '=' splits: "cert=a=b" gives "a=b".
      inValue = true;
    } else {
      (inValue ? val : key).push_back(c);
    }
  }
  // The last option has no ';' after it to close it.
  finish();
  return values;
}

Status vetOption(std::string_view key, const Node& value, std::vector<std::string>& paths) {
  if (config::schema::childProgramOption(key) && !empty(value)) {
    return Error{"config: option " + quote(key) + " would pass options to a child program"};
  }
  if (key == opt::kMasquerade) return vetMasquerade(value, paths);
  if (key == opt::kPluginOpts && value.isString()) {
    for (std::string_view name : opt::kPluginFileOptions) {
      for (std::string& p : pluginOptions(value.str(), name)) paths.push_back(std::move(p));
    }
  }
  return Status();
}

}  // namespace ql

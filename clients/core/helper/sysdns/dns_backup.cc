#include "clients/core/helper/sysdns/dns_backup.h"

#include <sys/stat.h>

#include "clients/core/helper/config/helper_files.h"
#include "common/json.h"
#include "common/unicode.h"

namespace ql {
namespace {

using config::kBackupFile;
using config::kTunFile;

Result<std::vector<std::string>> stringList(const json::Value& v, const std::string& name) {
  std::vector<std::string> out;
  if (v.isNull()) return out;
  bool ok = v.isArray();
  for (size_t i = 0; ok && i < v.items().size(); i++) {
    ok = v.items()[i].isString();
    if (ok) out.push_back(v.items()[i].text());
  }
  if (!ok) return Error{"member " + quote(name) + " is not an array of strings"};
  return out;
}

}  // namespace

std::string dnsBackupPath(std::string_view runDir) { return joinPath(runDir, kBackupFile); }

std::string dnsTunPath(std::string_view runDir) { return joinPath(runDir, kTunFile); }

std::string encodeDNSBackup(const DNSBackup& backup) {
  json::Value root = json::Value::object();
  for (const auto& [name, servers] : backup) {
    json::Value list = json::Value::array();
    for (const std::string& s : servers) list.items().push_back(json::Value::string(s));
    root.members().push_back(json::Member{name, std::move(list)});
  }
  return json::encode(root);  // compact, sorted
}

Result<DNSBackup> parseDNSBackup(std::string_view text) {
  Result<json::Value> root = json::parse(text);
  if (!root.ok()) return root.error();
  if (!root->isObject()) return Error{"not a JSON object"};
  DNSBackup backup;
  for (const json::Member& m : root->members()) {
    Result<std::vector<std::string>> list = stringList(m.value, m.key);
    if (!list.ok()) return list.error();
    backup[m.key] = std::move(*list);  // a repeated name: the later one counts
  }
  return backup;
}

std::optional<DNSBackup> readDNSBackup(const std::string& runDir) {
  OwnFile f = readOwnFile(dnsBackupPath(runDir), kMaxDNSFile);
  if (f.state != OwnFile::State::read) return std::nullopt;
  Result<DNSBackup> backup = parseDNSBackup(f.data);
  if (!backup.ok()) return std::nullopt;
  return std::move(*backup);
}

bool dnsBackupPending(const std::string& runDir) {
  struct stat st;
  return lstat(dnsBackupPath(runDir).c_str(), &st) == 0;
}

}  // namespace ql

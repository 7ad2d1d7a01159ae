#include "clients/core/helper/sysdns/dns_backup.h"

#include <sys/stat.h>

#include <algorithm>
#include <span>

#include "clients/core/helper/config/helper_files.h"
#include "common/json_encode.h"
#include "common/json_reader.h"
#include "common/json_reading.h"
#include "common/json_tree.h"
#include "common/json_write.h"
#include "common/unicode.h"

namespace ql {
namespace {

using config::kBackupFile;
using config::kTunFile;

// A member's value as the backup's list: null reads as an empty one.
Result<std::vector<std::string>> stringList(const config::Member& m) {
  std::vector<std::string> out;
  const config::Node& v = m.value;
  if (v.kind == config::Kind::Null) return out;
  bool ok = v.isArray();
  for (size_t i = 0; ok && i < v.size; i++) {
    ok = v.items[i].isString();
    if (ok) out.emplace_back(v.items[i].str());
  }
  if (!ok) return Error{"member " + quote(m.key()) + " is not an array of strings"};
  return out;
}

// The tree keeps only the last value of a repeated name; every value the
// file holds must still be a list, so the objects the reader shows in full
// (those with a repeated or an unusual name) are judged here, member by
// member in document order. Any object below the root already makes the
// file one the helper never wrote.
class EveryMember final : public config::NameCheck {
 public:
  bool object(std::span<const config::Member> members, const std::string_view*, std::string& failure) override {
    for (const config::Member& m : members) {
      Result<std::vector<std::string>> list = stringList(m);
      if (!list.ok()) {
        failure = list.message();
        return false;
      }
    }
    return true;
  }
};

}  // namespace

std::string dnsBackupPath(std::string_view runDir) { return joinPath(runDir, kBackupFile); }

std::string dnsTunPath(std::string_view runDir) { return joinPath(runDir, kTunFile); }

std::string encodeDNSBackup(const DNSBackup& backup) {
  // Names in the order every encoder of ours writes them, which differs
  // from the map's byte order only where a name is not valid UTF-8.
  std::vector<const DNSBackup::value_type*> order;
  for (const auto& entry : backup) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return json::nameBefore(a->first, b->first); });
  config::Tree tree;
  config::Node& root = tree.root;
  root.kind = config::Kind::Object;
  root.size = static_cast<uint32_t>(order.size());
  root.members = tree.allocMembers(order.size());
  for (size_t i = 0; i < order.size(); i++) {
    const auto& [name, servers] = *order[i];
    config::Node list;
    list.kind = config::Kind::Array;
    list.size = static_cast<uint32_t>(servers.size());
    list.items = tree.allocItems(servers.size());
    for (size_t j = 0; j < servers.size(); j++) list.items[j] = tree.text(servers[j]);
    config::Node key = tree.text(name);
    root.members[i] = config::Member{key.text, key.size, false, list};
  }
  return config::encodeTree(root, config::EncodeStyle{.compact = true});
}

Result<DNSBackup> parseDNSBackup(std::string_view text) {
  // A byte-order mark has always been passed over.
  std::string blanked;
  config::TokenReader reader(json::blankByteOrderMark(text, blanked));
  EveryMember check;
  config::TreeBuilder builder(reader.storage(), &check);
  if (Status s = reader.readValue(builder); !s.ok()) return s.error();
  if (!reader.atEnd()) return Error{"trailing JSON data"};
  config::Tree tree = builder.take();
  if (!tree.root.isObject()) return Error{"not a JSON object"};
  DNSBackup backup;
  for (const config::Member& m : tree.root.fields()) {
    Result<std::vector<std::string>> list = stringList(m);
    if (!list.ok()) return list.error();
    backup[std::string(m.key())] = std::move(*list);  // names written alike: the later one counts
  }
  return backup;
}

// An unreadable file and an unparsable one both give nullopt, so an empty result does not prove
// that no restore is owed.
std::optional<DNSBackup> readDNSBackup(const std::string& runDir) {
  OwnFile f = readOwnFile(dnsBackupPath(runDir), kMaxDNSFile);
  if (f.state != OwnFile::State::read) return std::nullopt;
  Result<DNSBackup> backup = parseDNSBackup(f.data);
  if (!backup.ok()) return std::nullopt;
  return std::move(*backup);
}

bool dnsBackupPending(const std::string& runDir) {
  struct stat st;
  // lstat does not follow a symbolic link, so even a dangling one counts as pending.
  return lstat(dnsBackupPath(runDir).c_str(), &st) == 0;
}

}  // namespace ql

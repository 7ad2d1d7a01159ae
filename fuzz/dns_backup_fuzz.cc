// The DNS backup's file form: any text is read, or refused, as the general
// JSON value type reads it; a table read is written as its encoder writes
// it, and what is written reads back as that reader reads it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "clients/core/helper/sysdns/dns_backup.h"
#include "clients/core/helper/sysdns/testing/dns_backup_oracle.h"

namespace {

// The general reader passes over each of the mark's bytes on its own, in
// order ("\xBB{}" reads as {}); the backup's reader over the whole mark only.
bool partOfAMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.empty()) return false;
  auto b = static_cast<unsigned char>(text[0]);
  return b == 0xEF || b == 0xBB || b == 0xBF;
}

bool readAlike(std::string_view text) {
  ql::Result<ql::DNSBackup> got = ql::parseDNSBackup(text);
  std::optional<ql::DNSBackup> want = ql::sysdnstest::oracleParse(text);
  if (got.ok() != want.has_value()) return false;
  return !want || *got == *want || ql::sysdnstest::namesWrittenAlike(*want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (partOfAMark(text)) return 0;
  if (!readAlike(text)) std::abort();
  ql::Result<ql::DNSBackup> table = ql::parseDNSBackup(text);
  if (!table.ok()) return 0;
  std::string written = ql::encodeDNSBackup(*table);
  if (written != ql::sysdnstest::oracleEncode(*table)) std::abort();
  if (!ql::parseDNSBackup(written).ok() || !readAlike(written)) std::abort();
  return 0;
}

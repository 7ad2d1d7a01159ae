#include "clients/core/helper/config/helper_files.h"

#include <string>

#include "clients/core/helper/config/keys.h"
#include "common/unicode.h"

namespace ql::config {
namespace {

// Code points that HFS+ leaves out when it compares names, so that
// "dns-backup\u200B.json" there is "dns-backup.json".
bool ignorable(char32_t r) {
  return (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x206A && r <= 0x206F) ||
         r == 0xFEFF;
}

// `name` as a case-insensitive file system compares it.
std::string compared(std::string_view name) {
  std::string folded = normalForm(name), out;
  for (size_t i = 0; i < folded.size();) {
    size_t width = 1;
    char32_t r = decodeRune(folded, i, &width);
    if (!ignorable(r)) out.append(folded, i, width);
    i += width;
  }
  return out;
}

}  // namespace

bool reservedName(std::string_view name, std::string_view reserved) {
  std::string n = compared(name);
  return n == reserved || (n.size() > reserved.size() && n.starts_with(reserved) && n[reserved.size()] == '.');
}

bool temporaryName(std::string_view name) { return compared(name).ends_with(".tmp"); }

bool helperName(HelperDir dir, std::string_view name) {
  for (const HelperFile& f : kHelperFiles) {
    if (f.dir == dir && reservedName(name, f.name)) return true;
  }
  return false;
}

}  // namespace ql::config

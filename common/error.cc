#include "common/error.h"

#include <cctype>
#include <cstring>

namespace ql {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // strerror capitalises; the messages peers parse follow the lower-case habit
  // of the rest of the system. Keep acronyms such as "I/O" intact.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += errnoText(err);
  return Error{std::move(m)};
}

Error sysError(std::string_view op, int err) {
  std::string m(op);
  m += ": ";
  m += errnoText(err);
  return Error{std::move(m)};
}

}  // namespace ql

#include "common/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

namespace ql {

void logLine(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tmv);
  // A tool's text of several lines becomes as many log lines, each with the
  // prefix: a reader of the log (or a program cutting it at line feeds)
  // must never see a line that lacks its time.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line;
  for (;;) {
    size_t nl = text.find('\n');
    line.append(prefix, n);
    line.append(text.substr(0, nl));
    line.push_back('\n');
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  va_end(ap2);
  logLine(s);
}

}  // namespace ql

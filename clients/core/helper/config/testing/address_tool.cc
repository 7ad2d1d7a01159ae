// Drives the address readers for an outside checker: each input line is a
// host text (any bytes but a newline); each output line is
// "LOOPBACK REACHES -" when the strict reader refuses the text, or
// "LOOPBACK REACHES 4 CANONICAL" / "LOOPBACK REACHES 6 CANONICAL ZONE",
// LOOPBACK and REACHES being 0 or 1 (loopbackIP, reachesThisMachine).
#include <iostream>
#include <optional>
#include <string>

#include "clients/core/helper/config/address.h"
#include "common/ipaddr.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << ql::loopbackIP(line) << ' ' << ql::reachesThisMachine(line) << ' ';
    std::optional<ql::IPAddr> a = ql::parseIP(line);
    if (!a) {
      std::cout << "-\n";
    } else {
      std::cout << (a->is4 ? "4 " : "6 ") << ql::formatIP(*a) << (a->is4 ? "" : " " + a->zone) << '\n';
    }
  }
  return 0;
}

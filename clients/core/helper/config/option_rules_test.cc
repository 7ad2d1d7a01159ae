/*
 * Tests pluginOptions in two ways: a table of fixed strings with the values expected for "cert",
 * and random options that are escaped, joined and read back. The second compares the parser with a
 * plain scan over the unescaped pairs.
 */
#include "clients/core/helper/config/option_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

namespace ql {
namespace {

TEST(PluginOptions, Values) {
  struct Case {
    const char* opts;
    std::vector<std::string> certs;
  } cases[] = {
      {"", {}},
      {"tls;host=a.example.com", {}},
      {"cert=/etc/x", {"/etc/x"}},
      {"tls;cert=a;mode=websocket;cert=b", {"a", "b"}},
      {"cert", {}},                      // a flag, no value
      {"cert=", {""}},
      {"cert=a=b", {"a=b"}},
      {R"(cert=a\;b)", {"a;b"}},
      {R"(cer\t=x)", {"x"}},             // an escaped name is the same name
      {R"(x=\;cert=y)", {}},
      {R"(cert=y\)", {"y\\"}},          // a final backslash stands for itself
      {"certificate=x;Cert=y", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pluginOptions(c.opts, "cert"), c.certs) << c.opts;
}

// Options written with every special character escaped read back as written.
TEST(PluginOptions, RoundTripsGeneratedOptions) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(1216);
  const std::string alphabet = "ab;=\\ c/$.";
  auto text = [&](size_t max) {
    std::string s;
    // Lengths run from 0 to max - 1, so empty names and values occur too.
    for (size_t n = rng() % max; n > 0; n--) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == ';' || c == '=' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  for (int round = 0; round < 2000; round++) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::string joined;
    for (size_t n = rng() % 5; n > 0; n--) {
      // Half the names are "cert", which makes repeated names common.
      opts.emplace_back(rng() % 2 ? "cert" : text(4), text(8));
      // Even an empty name and value add "=", so `joined` is empty only before the first option.
      if (!joined.empty()) joined += ";";
      joined += escape(opts.back().first) + "=" + escape(opts.back().second);
    }
    for (const auto& [name, ignored] : opts) {
      std::vector<std::string> want;
      for (const auto& [k, v] : opts) {
        // Repeated names must give all their values, in the order written.
        if (k == name) want.push_back(v);
      }
      EXPECT_EQ(pluginOptions(joined, name), want) << joined << " / " << name;
    }
  }
}

}  // namespace
}  // namespace ql

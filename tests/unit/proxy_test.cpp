#include "update/net/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace korvix {
namespace {

// Sets the proxy variables for one test and clears them afterwards (no_proxy.cpp clears those
// of the environment before the first test).
class ProxyTest : public ::testing::Test {
 protected:
  // Runs after every test, so one test's variables cannot reach the next.
  void TearDown() override {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
  }
};

TEST_F(ProxyTest, NamesTheProxyWithoutCredentials) {
  const std::string url = "https://updates.example.com/updates/linux-version.txt";
  EXPECT_EQ(proxy_for(url), std::nullopt);
  setenv("ALL_PROXY", "http://fallback:8080", 1);
  EXPECT_EQ(proxy_for(url), "http://fallback:8080");
  setenv("https_proxy", "user:secret@proxy.example.com:3128", 1);
  // The lower-case https_proxy wins over ALL_PROXY, and the user and password are removed from
  // what is returned.
  EXPECT_EQ(proxy_for(url), "http://proxy.example.com:3128");
}

TEST_F(ProxyTest, NoProxyExemptsHostsAndTheirDomains) {
  setenv("https_proxy", "http://proxy:3128", 1);
  const struct {
    const char* no_proxy;
    const char* url;
    bool exempt;
  } cases[] = {
      {"*", "https://a.example.com/updates", true},
      {"example.com", "https://a.example.com/updates", true},
      {"other.org, .example.com", "https://A.Example.COM:8443/updates", true},
      {"example.com", "https://example.com/updates", true},
      {"example.com", "https://badexample.com/updates", false},
      {"localhost", "https://127.0.0.1/updates", false},
  };
  for (const auto& c : cases) {
    setenv("no_proxy", c.no_proxy, 1);
    EXPECT_EQ(proxy_for(c.url).has_value(), !c.exempt) << c.no_proxy << " / " << c.url;
  }
}

}  // namespace
}  // namespace korvix

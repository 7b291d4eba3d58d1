// The unit tests never take the proxy of the environment they run in: their connections go to
// loopback, and the tests about proxies set their own variables.

#include <stdlib.h>

#include <initializer_list>

namespace {

const bool proxies_cleared = [] {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  return true;
}();

}  // namespace

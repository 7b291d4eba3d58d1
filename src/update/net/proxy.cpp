/*
 * Works out, from the environment, which proxy libcurl would use for an HTTPS request and how a
 * CONNECT request names its target. Both parse URLs with libcurl's URL API, each handle held so
 * that every early return frees it. proxy_for takes the first non-empty proxy variable and drops
 * hosts that the no_proxy list exempts. It rebuilds the proxy's address from scheme, host and port
 * only, so credentials never show. When the proxy setting cannot be parsed, it returns a fixed
 * placeholder rather than nothing, because a proxy is still in use.
 */
#include "update/net/proxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "system/ascii.h"

namespace korvix {

namespace {

struct UrlCleanup {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Url = std::unique_ptr<CURLU, UrlCleanup>;

// Copies one part of a parsed URL and frees libcurl's copy. CURLU_DEFAULT_PORT makes the port part
// give the scheme's default (443 for https) when the URL names none, so tunnel_target gets a port.
// Any error or missing part gives nothing.
std::optional<std::string> part(const Url& url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url.get(), which, &value, CURLU_DEFAULT_PORT) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// Checks the names in the order given, so a lower-case variable wins over its upper-case twin. A
// variable set to the empty string counts as unset.
const char* first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

// libcurl's rule: "*" exempts every host; otherwise each entry (a leading "." ignored) exempts
// the host of that name and every host in its domain.
bool exempted(std::string_view host, std::string_view no_proxy) {
  const std::string lower_host = ascii_lower(host);
  std::size_t pos = 0;
  // The `<=` lets the entry after the last separator be read. Example: "a.com,b" gives "a.com"
  // (pos becomes 6), then "b" (end is npos, so 7; pos becomes 8), and the loop stops. Doubled
  // separators give empty entries, which are skipped.
  while (pos <= no_proxy.size()) {
    std::size_t end = no_proxy.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = ascii_lower(no_proxy.substr(pos, end - pos));
    pos = end + 1;
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (lower_host == entry) return true;
    if (lower_host.size() > entry.size() && lower_host.ends_with(entry) &&
        lower_host[lower_host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string tunnel_target(const std::string& url) {
  const Url parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  const auto host = part(parsed, CURLUPART_HOST);
  const auto port = part(parsed, CURLUPART_PORT);
  return host && port ? *host + ":" + *port : url;
}

std::optional<std::string> proxy_for(const std::string& url) {
  const char* proxy = first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (proxy == nullptr) return std::nullopt;
  const Url target(curl_url());
  if (!target || curl_url_set(target.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto host = part(target, CURLUPART_HOST);
  if (!host) return std::nullopt;
  if (const char* no_proxy = first_set({"no_proxy", "NO_PROXY"}); no_proxy != nullptr && exempted(*host, no_proxy)) {
    return std::nullopt;
  }
  const Url address(curl_url());
  // A proxy is set even though its address cannot be shown, so a placeholder stands for it rather
  // than nothing.
  if (!address) return std::string("(from the environment)");
  std::string spelled(proxy);
  if (spelled.find("://") == std::string::npos) spelled = "http://" + spelled;
  if (curl_url_set(address.get(), CURLUPART_URL, spelled.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::string("(from the environment)");
  }
  const auto scheme = part(address, CURLUPART_SCHEME);
  const auto proxy_host = part(address, CURLUPART_HOST);
  const auto port = part(address, CURLUPART_PORT);
  if (!scheme || !proxy_host) return std::string("(from the environment)");
  // The port is left out only when it is neither given nor a default that libcurl knows for the
  // scheme.
  return *scheme + "://" + *proxy_host + (port ? ":" + *port : "");
}

}  // namespace korvix

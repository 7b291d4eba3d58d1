#pragma once

#include <optional>
#include <string>

namespace korvix {

// The proxy that libcurl takes from the environment for an HTTPS request of `url`
// (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, less the hosts that no_proxy or NO_PROXY
// exempt), shown as "scheme://host:port" with any credentials left out; nothing when the request
// goes straight to the server. Used to say in a failure that the proxy was the problem.
std::optional<std::string> proxy_for(const std::string& url);

// "host:port" of an https URL, as a CONNECT request to a proxy names it; the URL itself when it
// cannot be parsed.
std::string tunnel_target(const std::string& url);

}  // namespace korvix

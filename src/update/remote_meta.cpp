#include "update/remote_meta.h"

#include "layout/ascii.h"
#include "layout/failure.h"
#include "layout/settings.h"
#include "layout/trim.h"
#include "update/https_client.h"

namespace korvix {

RemoteMeta parse_remote_meta(std::string_view text) {
  const std::string whole = trim(text);
  const std::size_t bar = whole.find('|');
  if (bar == std::string::npos) throw Failure("Remote metadata malformed (expecting 'version|sha256').");
  return RemoteMeta{trim(std::string_view(whole).substr(0, bar)),
                    ascii_lower(trim(std::string_view(whole).substr(bar + 1)))};
}

RemoteMeta get_remote_meta() {
  const std::string url = std::string(BASE_URL) + "/" + std::string(MANIFEST_NAME);
  const HttpsResponse response = https_get(url, Streaming::no, MAX_MANIFEST_SIZE);
  return parse_remote_meta(response.text());
}

}  // namespace korvix

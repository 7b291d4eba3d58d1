#include "update/remote_meta.h"

#include "layout/ascii.h"
#include "layout/failure.h"
#include "layout/settings.h"
#include "layout/trim.h"
#include "update/https_client.h"
#include "update/minisign.h"

namespace korvix {

RemoteMeta parse_remote_meta(std::string_view text) {
  const std::string whole = trim(text);
  const std::size_t bar = whole.find('|');
  if (bar == std::string::npos) throw Failure("Remote metadata malformed (expecting 'version|sha256').");
  return RemoteMeta{trim(std::string_view(whole).substr(0, bar)),
                    ascii_lower(trim(std::string_view(whole).substr(bar + 1)))};
}

namespace {

// The signature is fetched only after the manifest, and checked over the manifest's bytes before
// anything in them is believed.
void verify_manifest(std::string_view manifest, const std::string& signature_url) {
  const std::vector<MinisignKey> keys = parse_public_keys(PUBLIC_KEYS);
  const HttpsResponse signature = https_get(signature_url, Streaming::no, MAX_SIGNATURE_SIZE);
  verify_signature(manifest, parse_signature(signature.body()), keys);
}

}  // namespace

RemoteMeta get_remote_meta() {
  const std::string url = std::string(BASE_URL) + "/" + std::string(MANIFEST_NAME);
  const HttpsResponse response = https_get(url, Streaming::no, MAX_MANIFEST_SIZE);
  if (!PUBLIC_KEYS.empty()) verify_manifest(response.body(), url + std::string(SIGNATURE_SUFFIX));
  return parse_remote_meta(response.text());
}

}  // namespace korvix

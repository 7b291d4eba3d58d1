#include "update/remote_meta.h"

#include <ctime>

#include "system/ascii.h"
#include "layout/failure.h"
#include "layout/settings.h"
#include "layout/trim.h"
#include "update/net/charset.h"
#include "update/net/cache_keys.h"
#include "update/net/https_client.h"
#include "update/trust/minisign.h"
#include "update/trust/signed_fields.h"
#include "update/trust/signed_time.h"

namespace korvix {

RemoteMeta parse_remote_meta(std::string_view text) {
  const std::string whole = trim(text);
  const std::size_t bar = whole.find('|');
  if (bar == std::string::npos) throw Failure(FailureKind::manifest, "Remote metadata malformed (expecting 'version|sha256').");
  return RemoteMeta{trim(std::string_view(whole).substr(0, bar)),
                    ascii_lower(trim(std::string_view(whole).substr(bar + 1))), std::nullopt};
}

namespace {

// The rollout that the signed fields describe; none when they name neither a ramp nor a cap (a
// ramp with one end only has been refused by check_signed_fields).
std::optional<Rollout> signed_rollout(const SignedFields& fields) {
  if (!fields.rollout_start && !fields.rollout_max) return std::nullopt;
  Rollout rollout;
  if (fields.rollout_start && fields.rollout_duration) rollout.ramp = Ramp{*fields.rollout_start, *fields.rollout_duration};
  if (fields.rollout_max) rollout.max_percent = *fields.rollout_max;
  return rollout;
}

// The signature is fetched only after the manifest, and checked over the manifest's bytes before
// anything in them is believed. What is parsed is what was verified: the bytes as UTF-8, since a
// charset named by the (unsigned) response headers could make them read as a version nobody
// signed. The signature is asked for under the manifest's own digest, so a cache never answers
// with the signature it kept for another manifest.
RemoteMeta verified_manifest(std::string_view manifest, const std::string& signature_url) {
  const std::vector<MinisignKey> keys = parse_public_keys(PUBLIC_KEYS);
  const HttpsResponse response = https_get(signature_url, Streaming::no, MAX_SIGNATURE_SIZE);
  const MinisignSignature signature = parse_signature(response.body());
  verify_signature(manifest, signature, keys);
  const SignedFields fields = parse_signed_fields(signature.trusted_comment);
  RemoteMeta meta = parse_remote_meta(decode_text(manifest, "UTF-8"));
  const std::optional<std::uint64_t> newest = read_signed_time();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  check_signed_fields(fields, meta, newest, now);
  // Recorded before anything of the manifest is acted on, and only when it moves forward: an
  // up-to-date run writes nothing. A signature dated ahead of this clock records an earlier time
  // (time_to_record), so that the next release signed by a right clock is not refused for it.
  if (fields.timestamp) {
    const std::uint64_t accepted = time_to_record(*fields.timestamp, now);
    if (!newest || accepted > *newest) write_signed_time(accepted);
  }
  meta.size = fields.size;
  meta.updater = announced_updater(fields);
  meta.signed_at = fields.timestamp;
  meta.rollout = signed_rollout(fields);
  // A compressed build of no bytes could never be the build.
  if (fields.xz_size && *fields.xz_size > 0) meta.xz_size = fields.xz_size;
  meta.patches = signed_patches(fields);
  return meta;
}

}  // namespace

RemoteMeta get_remote_meta(Caches caches) {
  const std::string url = std::string(BASE_URL) + "/" + std::string(MANIFEST_NAME);
  const auto asked = [&](const std::string& plain) { return caches == Caches::bypassed ? url_past_caches(plain) : plain; };
  const HttpsResponse response = https_get(asked(url), Streaming::no, MAX_MANIFEST_SIZE);
  if (!PUBLIC_KEYS.empty()) {
    try {
      // The manifest's validator names the signature too: a manifest signed anew is a new URL.
      const std::string edition = response.header("ETag").value_or(response.header("Last-Modified").value_or(""));
      return verified_manifest(response.body(),
                               asked(url_naming_content(url + std::string(SIGNATURE_SUFFIX), response.body(), edition)));
    } catch (const Failure&) {
      // A cache keeps the manifest and the signature each for its own time, and a publication may
      // fall between the two requests: a pair of different moments heals by asking the server
      // itself, once, for both. What fails then is the server's own pair.
      if (caches == Caches::bypassed) throw;
      return get_remote_meta(Caches::bypassed);
    }
  }
  return parse_remote_meta(response.text());
}

}  // namespace korvix

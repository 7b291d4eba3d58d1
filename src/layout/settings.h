#pragma once

#include <string_view>

namespace korvix {

// Settings fixed when the program is built. These come from the build configuration (the cache
// variables KORVIX_BASE_URL, KORVIX_CA_BUNDLE, KORVIX_REQUEST_TIMEOUT, KORVIX_PUBLIC_KEY,
// KORVIX_DELTA_UPDATES, KORVIX_PLATFORM_CHECK, KORVIX_METERED_WAIT, KORVIX_RESUME_DOWNLOADS and
// KORVIX_RATE_CAP), so that one source tree can give the shipped updater and updaters
// pointed at a test server.
extern const std::string_view BASE_URL;
// PEM file of the trusted certificate authorities; empty for the system's own store.
extern const std::string_view CA_BUNDLE;
// Seconds allowed for establishing a connection and for each wait for data.
extern const long REQUEST_TIMEOUT;
// minisign public keys ("RW…", separated by ";") whose signature the manifest must bear; empty
// when the manifest is trusted for the HTTPS connection alone (KORVIX_PUBLIC_KEY).
extern const std::string_view PUBLIC_KEYS;
// Whether staging first tries a delta download (KORVIX_DELTA_UPDATES).
extern const bool DELTA_UPDATES;
// Whether staging refuses an ELF build that cannot run on this machine (KORVIX_PLATFORM_CHECK).
extern const bool PLATFORM_CHECK;
// Whether a run on a connection that NetworkManager reports as metered leaves the download for a
// later run (KORVIX_METERED_WAIT).
extern const bool METERED_WAIT;
// Whether the bytes of a download that did not finish are kept and only the rest is fetched
// later (KORVIX_RESUME_DOWNLOADS).
extern const bool RESUME_DOWNLOADS;
// Most bytes per second that a request may receive; 0 for no cap (KORVIX_RATE_CAP).
extern const long long RATE_CAP;
extern const std::string_view UPDATER_VERSION;

inline constexpr std::string_view LOCAL_VER_FILE_NAME = "version.txt";
inline constexpr std::string_view SIGNED_TIME_FILE_NAME = "signed-time.txt";
// The status record, in the Prometheus text format (status/status_record.h).
inline constexpr std::string_view STATUS_FILE_NAME = "korvix_updater.prom";
inline constexpr std::string_view UPDATE_DIR_NAME = "updates";
inline constexpr std::string_view TMP_FILE_NAME = "Korvix.lin.tmp";
inline constexpr std::string_view FINAL_FILE_NAME = "Korvix.lin";
inline constexpr std::string_view DONE_FILE_NAME = "Korvix.done";
// The bytes kept from a download that did not finish, and the record of what they are. No other
// part of the updater trusts these names: the bytes become a build only through Korvix.lin.tmp
// and the digest check.
inline constexpr std::string_view KEPT_FILE_NAME = "Korvix.lin.part";
inline constexpr std::string_view KEPT_RECORD_NAME = "Korvix.lin.part.info";
inline constexpr std::string_view DOWNLOAD_NAME = "Korvix.lin";
inline constexpr std::string_view MANIFEST_NAME = "linux-version.txt";
inline constexpr std::string_view SIGNATURE_SUFFIX = ".minisig";
inline constexpr std::string_view APP_DIR_NAME = ".korvix";
inline constexpr std::string_view APP_FILE_NAME = "Korvix";

}  // namespace korvix

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvix {

// What a delta download came to.
enum class DeltaOutcome {
  assembled,      // `dest` holds the build, made of blocks of the seeds and ranges from the server
  whole_body,     // the server ignored the ranges: `dest` holds its whole body, a full download
  not_available,  // no delta (no or a bad control file, no MD4, a bad answer): download in full
};

// Builds `dest` from the blocks of the files the client already has (the installed executable,
// Korvix.done and the files in `more_seeds`) and fetches the rest from `url` in byte ranges, as
// zsync does, guided by the control file `url`.zsync, both asked for under `sha256`, the digest
// the build must have (see cache_keys.h). Never fails: anything that goes wrong is
// `not_available`, and the caller downloads the build in full. Only the digest check that follows
// makes the result trusted. With `signed_size`, a control file whose Length differs from it is
// not used. With `cheaper_than` (the compressed build's length), a delta whose ranges would cost
// that much or more is not used either. With `fetched`, the bytes of the build the server sent
// are added to it.
DeltaOutcome delta_download(const std::string& url, std::string_view sha256, const std::string& dest,
                            std::optional<std::uint64_t> signed_size = std::nullopt,
                            const std::vector<std::string>& more_seeds = {},
                            std::optional<std::uint64_t> cheaper_than = std::nullopt, std::uint64_t* fetched = nullptr);

}  // namespace korvix

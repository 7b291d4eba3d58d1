#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update/remote_meta.h"

namespace korvix {

// A signed patch that this install can apply: one from the build at `base` (the installed
// executable, or the build installed last, Korvix.done), whose digest the patch names.
struct UsablePatch {
  SignedPatch patch;
  std::string base;
};

// The first patch of `remote.patches` from a build this install has, when the manifest signs the
// build's size and the patch is smaller than it (a larger one saves nothing). The installed
// executable is read whole for its digest only when some patch could be from it, then Korvix.done
// when it is another file. Files that cannot be read are not builds.
std::optional<UsablePatch> patch_for_this_install(const RemoteMeta& remote);

// The patch's file in the staging folder while it is applied; removed when the patch is done,
// and by the next run when one is killed meanwhile.
std::string patch_file_path();

// Fetches BASE_URL/patches/<from>-<sha256>.kxpatch, of exactly the signed length, into
// patch_file_path() and applies it to its base, writing the new build into `dest` (created or
// replaced); the patch's file is removed whatever happens. Needs room for the patch and the
// build. Returns the bytes fetched. Only the digest check that follows makes the result trusted;
// everything before it is hostile input (patch_file.h), and a patch that does not hold, or a
// server that does not send it as signed, is a failure.
std::uint64_t download_by_patch(const UsablePatch& usable, const RemoteMeta& remote, const std::string& dest);

}  // namespace korvix

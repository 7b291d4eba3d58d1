/*
 * Compares the installed build with the manifest's announcement, cheapest test first: a pending
 * file, then the size, then the SHA-256 digest.
 */
#include "update/installed_build.h"

#include <cstdint>
#include <optional>

#include "layout/failure.h"
#include "layout/updater_layout.h"
#include "system/file_system.h"
#include "update/sha256.h"

namespace korvix {

bool announced_build_is_installed(const RemoteMeta& remote) {
  const UpdaterLayout& paths = layout();
  try {
    if (file_exists(paths.FINAL_FILE)) return false;
    const std::optional<std::uint64_t> size = regular_file_size(paths.HOME_KORVIX_FILE);
    if (!size || (remote.size && *size != *remote.size)) return false;
    return sha256sum(paths.HOME_KORVIX_FILE) == remote.sha256;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace korvix

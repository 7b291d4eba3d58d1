#pragma once

#include "update/remote_meta.h"

namespace korvix {

// Whether the build that `remote` announces is the one installed at HOME_KORVIX_FILE, with no
// other build pending (a pending one is installed next, so the announced build must be staged
// over it). It is, after a run that installed the build could not record its version: a
// download would bring the same bytes again. The installed file is read whole (its digest
// computed) only when it is a regular file and, when the manifest signs the build's size, of
// that size; a file that cannot be read is not the build.
bool announced_build_is_installed(const RemoteMeta& remote);

}  // namespace korvix

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layout/failure.h"
#include "update/remote_meta.h"

namespace korvix {

// The build that staging wants, as each way of obtaining its bytes is given it.
struct WantedBuild {
  RemoteMeta remote;
  std::string url;         // DOWNLOAD_URL naming the build's digest, so that no cache answers with another
  std::uint64_t kept = 0;  // bytes kept from an earlier download of it (resumable downloads)
};

// The build the manifest `remote` announces. With resumable downloads, the bytes kept for another
// build are removed on the way; those that cannot be are replaced by the next download that is
// kept.
WantedBuild wanted_build(const RemoteMeta& remote);

// What one way of obtaining the build came to.
enum class Obtained {
  nothing,   // the way has nothing to offer: the next one is tried
  borrowed,  // TMP_FILE holds a build made partly of bytes the client had (blocks of its files,
             // bytes kept from before): a digest that differs earns one full download
  fetched,   // TMP_FILE holds what the server sent: its digest is final
};

// A way of obtaining the build's bytes into TMP_FILE. A failure of the server or of a file is
// raised as it stands (BuildLongerThanSigned for a build past its signed size, see download.h)
// and ends the download.
using BuildSource = Obtained (*)(const WantedBuild& wanted);

// The ways, in the order they are tried: the delta (with delta updates), the bytes kept from an
// earlier download (with resumable downloads), and last the full download, which always has it.
std::vector<BuildSource> build_sources();

// The digest of TMP_FILE cannot be computed.
struct DigestFailure : Failure {
  explicit DigestFailure(const Failure& why) : Failure(why) {}
};

// Obtains the build into TMP_FILE by the first of build_sources() that has it, and returns the
// digest of what TMP_FILE then holds. A build made partly of bytes the client had whose digest
// differs is followed by the full download, from nothing, whose digest is final: one that
// mismatches would mismatch again. Raises what the ways raise, and DigestFailure.
std::string obtain_build(const WantedBuild& wanted);

}  // namespace korvix

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
  rebuilt,   // TMP_FILE holds a build rebuilt from a file of its own (a patch, the compressed
             // build): a digest that differs is reported, and the next way is tried
};

// What a way came to, and the bytes of the build it fetched.
struct Attempt {
  Obtained obtained = Obtained::nothing;
  std::uint64_t fetched = 0;
};

// A way of obtaining the build's bytes into TMP_FILE, by its name in the lines and the status
// record. A failure of the server or of a file is raised as it stands (BuildLongerThanSigned for
// a build past its signed size, see download.h) and ends the download; the ways that rebuild the
// build from a file of their own report theirs with one line instead and give the next way its
// turn, save a disk without room, which ends the download too.
struct BuildSource {
  std::string_view way;
  Attempt (*obtain)(const WantedBuild& wanted);
};

// The ways for `wanted`, cheapest first, each tried once: a patch from the build this install has
// (with a signed patch for it), the delta (with delta updates, when its control file promises to
// fetch less than the compressed build), the bytes kept from an earlier download (with resumable
// downloads, when their rest is no more than the compressed build), the compressed build (when
// signed), and last the full download, which always has it.
std::vector<BuildSource> build_sources(const WantedBuild& wanted);

// The digest of TMP_FILE cannot be computed.
struct DigestFailure : Failure {
  explicit DigestFailure(const Failure& why) : Failure(why) {}
};

// Obtains the build into TMP_FILE by the first of build_sources() that has it, and returns the
// digest of what TMP_FILE then holds. A build made partly of bytes the client had whose digest
// differs is followed by the full download, from nothing, whose digest is final: one that
// mismatches would mismatch again. The way that gave the build is noted for the status record
// and, when the manifest signs a patch or a compressed build, said in one line with the bytes it
// fetched. Raises what the ways raise, and DigestFailure.
std::string obtain_build(const WantedBuild& wanted);

}  // namespace korvix

// Loaded with LD_PRELOAD by the end-to-end tests: flock fails as it does on a network file
// system that emulates it with byte-range locks (EBADF for a descriptor opened for reading) or
// that has no locks (ENOLCK). FLOCK_ERRNO names the error; ENOLCK when unset.
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int flock(int, int) {
  const char* name = std::getenv("FLOCK_ERRNO");
  errno = name != nullptr && std::strcmp(name, "EBADF") == 0 ? EBADF : ENOLCK;
  return -1;
}

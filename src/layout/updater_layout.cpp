/*
 * Works out every path and URL of a run and keeps one process-wide UpdaterLayout. derive_layout
 * takes the executable's resolved path from /proc/self/exe and the home folder from HOME or the
 * user database, and layout_for turns them into the layout's fields; set_layout then stores the
 * result where layout() reads it.
 */
#include "layout/updater_layout.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "layout/failure.h"
#include "layout/paths.h"
#include "layout/settings.h"

namespace korvix {

namespace {

// A function-local static, built on first use and empty until set_layout fills it.
UpdaterLayout& current_layout() {
  static UpdaterLayout value;
  return value;
}

std::string strip_trailing_slashes(std::string folder) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  // For example "/home/u//" becomes "/home/u", while "/" or an empty string becomes "/".
  return folder.empty() ? "/" : folder;
}

std::string user_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1), and 16384 bytes is then the starting size; each ERANGE
  // doubles the buffer until the entry fits.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  int error = 0;
  while ((error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // A null result with error 0 means the user has no entry at all, which is reported apart from a
  // failure to read the database.
  if (result == nullptr || result->pw_dir == nullptr) {
    if (error != 0) throw system_failure("cannot determine the home folder: HOME is not set and the user database cannot be read", error);
    throw Failure("cannot determine the home folder: HOME is not set and the user database has no entry for user " +
                  std::to_string(getuid()));
  }
  return result->pw_dir;
}

}  // namespace

UpdaterLayout layout_for(std::string_view local_dir, std::string_view home, std::string_view executable) {
  UpdaterLayout value;
  value.LOCAL_DIR = normalise_path(local_dir);
  value.LOCAL_VER_FILE = join_path(value.LOCAL_DIR, LOCAL_VER_FILE_NAME);
  value.SIGNED_TIME_FILE = join_path(value.LOCAL_DIR, SIGNED_TIME_FILE_NAME);
  value.STATUS_FILE = join_path(value.LOCAL_DIR, STATUS_FILE_NAME);
  value.UPDATE_DIR = join_path(value.LOCAL_DIR, UPDATE_DIR_NAME);
  value.TMP_FILE = join_path(value.UPDATE_DIR, TMP_FILE_NAME);
  value.FINAL_FILE = join_path(value.UPDATE_DIR, FINAL_FILE_NAME);
  value.DONE_FILE = join_path(value.UPDATE_DIR, DONE_FILE_NAME);
  value.DOWNLOAD_URL = std::string(BASE_URL) + "/" + std::string(DOWNLOAD_NAME);
  value.HOME_KORVIX_FILE = join_path(join_path(home, APP_DIR_NAME), APP_FILE_NAME);
  value.UPDATER_FILE = join_path(value.LOCAL_DIR, executable);
  value.PREVIOUS_UPDATER_FILE = value.UPDATER_FILE + std::string(PREVIOUS_SUFFIX);
  value.REFUSED_UPDATER_FILE = join_path(value.LOCAL_DIR, REFUSED_UPDATER_FILE_NAME);
  value.QUALIFYING_FILE = join_path(value.LOCAL_DIR, QUALIFYING_FILE_NAME);
  value.UPDATER_URL = std::string(BASE_URL) + "/" + std::string(UPDATER_DOWNLOAD_NAME);
  return value;
}

bool ca_bundle_beside_updater(std::string_view ca_bundle) { return ca_bundle.starts_with("./"); }

std::string ca_bundle_file(std::string_view ca_bundle, std::string_view local_dir) {
  if (!ca_bundle_beside_updater(ca_bundle)) return std::string(ca_bundle);
  if (local_dir.empty()) {
    throw Failure("cannot find the certificate authorities " + std::string(ca_bundle) + ": the updater's folder is not known");
  }
  // For example "./ca.pem" with "/opt/k" gives "/opt/k/ca.pem", because normalisation drops the
  // "." component.
  return join_path(local_dir, ca_bundle);
}

std::string home_folder(const char* home_variable) {
  if (home_variable == nullptr) return strip_trailing_slashes(user_database_home());
  const std::string home(home_variable);
  // An empty HOME passes this check and ends up as "/" through strip_trailing_slashes.
  if (!home.empty() && home.front() != '/') {
    throw Failure("cannot determine the home folder: HOME is not an absolute path: " + home);
  }
  return strip_trailing_slashes(home);
}

std::string executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw system_failure("cannot find the updater's own executable (/proc/self/exe)", errno);
    // A length equal to the buffer size may mean readlink cut the path short, so the buffer is
    // doubled and the link is read again.
    if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

std::string executable_folder() { return parent_path(executable_path()); }

UpdaterLayout derive_layout() {
  const std::string executable = executable_path();
  // rfind gives npos for a path with no slash, and npos + 1 wraps to 0, so the whole path is then
  // taken as the name.
  return layout_for(parent_path(executable), home_folder(std::getenv("HOME")),
                    std::string_view(executable).substr(executable.rfind('/') + 1));
}

const UpdaterLayout& layout() { return current_layout(); }

void set_layout(UpdaterLayout value) { current_layout() = std::move(value); }

}  // namespace korvix

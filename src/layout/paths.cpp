/*
 * Plain string functions for POSIX-style paths that never touch the file system; join_path and
 * parent_path both pass their result through normalise_path, so each returns the same normal form.
 */
#include "layout/paths.h"

namespace korvix {

// Walks the components between slashes, dropping empty ones and "."; for example "a//./b/" gives
// "a/b", "/" gives "/", "./" gives "." and "" stays empty.
std::string normalise_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out;
  out.reserve(path.size() + 1);
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view component = path.substr(pos, next - pos);
    if (!component.empty() && component != ".") {
      if (absolute || !out.empty()) out.push_back('/');
      out.insert(out.end(), component.begin(), component.end());
    }
    pos = next + 1;
  }
  if (!out.empty()) return out;
  if (absolute) return std::string(1, '/');
  return path.empty() ? std::string() : std::string(1, '.');
}

std::string join_path(std::string_view left, std::string_view right) {
  std::string joined(left);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined.append(right);
  return normalise_path(joined);
}

std::string parent_path(std::string_view path) {
  const std::string normal = normalise_path(path);
  const auto slash = normal.rfind('/');
  // No slash left means a single relative component, such as "x" or "..", whose folder is ".".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return normal.substr(0, slash);
}

}  // namespace korvix

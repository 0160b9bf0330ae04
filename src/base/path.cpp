#include "base/path.hpp"

namespace radu::path {

std::string join(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  if (base.empty()) return std::string(rel);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::string_view file_name(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view parent(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return p.substr(0, 1);
  return p.substr(0, slash);
}

}  // namespace radu::path

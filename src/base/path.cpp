/*
 * Works on paths purely as text, splitting on '/' with find and rfind; nothing here resolves "..".
 */
#include "base/path.hpp"

namespace radu::path {

std::string join(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  // An empty base returns rel as it is, so join("", "a") is "a", not "/a".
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

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view name = p.substr(i, end - i);
    // "." survives only as the first component of a relative path: "./a/./b" gives ".", "a", "b".
    if (!name.empty() && !(name == "." && !out.empty())) out.push_back(name);
    i = end + 1;
  }
  return out;
}

}  // namespace radu::path

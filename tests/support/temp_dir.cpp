/*
 * Makes uniquely named directories under the system temporary directory with mkdtemp, which fills
 * in the six X's of the template in place. A TempDir owns one such path from construction. On
 * destruction it gives the owner back full access to the directory itself and removes the tree,
 * ignoring any error.
 */
#include "support/temp_dir.hpp"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace radu::test_support {

std::string make_temp_dir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  return tmpl;
}

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
  // A test may have taken permissions away; removal needs them back.
  ::chmod(path_.c_str(), 0700);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::set<std::string> TempDir::names() const {
  std::set<std::string> out;
  // Lists only the directory's immediate entries; the iterator throws if the directory cannot be
  // read.
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    out.insert(entry.path().filename());
  return out;
}

}  // namespace radu::test_support

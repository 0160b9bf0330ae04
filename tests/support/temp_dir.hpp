// A fresh temporary directory for one test, removed with everything in it
// when the test is done; and the bare directory for fakes that keep their
// own.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace radu::test_support {

// Makes a new, empty directory "<prefix>-XXXXXX" in the system's temporary
// directory and answers its path; throws std::system_error when it cannot.
std::string make_temp_dir(std::string_view prefix);

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "radu-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string operator/(std::string_view name) const { return file(name); }
  // The names of the entries in the directory.
  std::set<std::string> names() const;

 private:
  std::string path_;
};

}  // namespace radu::test_support

// Records the directories that laying files flushes, with what each held at
// its flush, while a DirFlushLog lives (one at a time).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync/lay_file.hpp"

namespace radu::sync::test {

class DirFlushLog {
 public:
  // One flush: the names the directory held when it was flushed.
  using Names = std::set<std::string>;

  DirFlushLog() {
    std::lock_guard lock(mutex());
    flushes().clear();
    set_directory_flush_observer(&observe);
  }
  ~DirFlushLog() { set_directory_flush_observer(nullptr); }
  DirFlushLog(const DirFlushLog&) = delete;
  DirFlushLog& operator=(const DirFlushLog&) = delete;

  // The flushes of the directory at `path`, in order.
  std::vector<Names> of(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    std::lock_guard lock(mutex());
    auto it = flushes().find({st.st_dev, st.st_ino});
    return it == flushes().end() ? std::vector<Names>{} : it->second;
  }
  // How many flushes there were in all.
  std::size_t count() const {
    std::lock_guard lock(mutex());
    std::size_t n = 0;
    for (const auto& [dir, names] : flushes()) n += names.size();
    return n;
  }

 private:
  using Key = std::pair<dev_t, ino_t>;
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<Key, std::vector<Names>>& flushes() {
    static std::map<Key, std::vector<Names>> f;
    return f;
  }
  static void observe(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return;
    Names names;
    if (DIR* listing = ::fdopendir(::dup(dir))) {
      ::rewinddir(listing);
      while (const dirent* e = ::readdir(listing)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
      }
      ::closedir(listing);
    }
    std::lock_guard lock(mutex());
    flushes()[{st.st_dev, st.st_ino}].push_back(std::move(names));
  }
};

}  // namespace radu::sync::test

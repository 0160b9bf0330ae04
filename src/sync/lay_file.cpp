#include "sync/lay_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "rt/fd.hpp"

namespace radu::sync {

namespace asio = boost::asio;

namespace {

// Reading an existing file for its digest goes in blocks of this size, so
// memory does not grow with the file.
constexpr std::size_t kHashBlock = std::size_t{1} << 20;
// Symbolic links followed while resolving one parent, as the kernel allows.
constexpr int kMaxLinks = 40;
// Temporary names tried when earlier ones are taken by leftovers.
constexpr int kTempAttempts = 1000;

std::atomic<std::uint64_t> temp_counter{0};

// A running SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string hex() {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &length);
    return hex_digest(digest);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The components of a path, without empty ones and ".", keeping "..".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(start, slash - start);
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = slash + 1;
  }
  return out;
}

// What follows `prefix` in `parts`, or nullopt when `parts` does not start
// with it.
std::optional<std::vector<std::string>> after_prefix(const std::vector<std::string>& parts,
                                                     const std::vector<std::string>& prefix) {
  if (parts.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (parts[i] != prefix[i]) return std::nullopt;
  return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                  parts.end());
}

// A directory made while resolving a parent: where, and its name.
struct Created {
  rt::UniqueFd parent;
  std::string name;
};

// The parent directory of a target, opened (O_PATH) beneath the home, and
// the target's final name.
struct Parent {
  rt::UniqueFd dir;
  std::string name;
};

// Resolves the parent of `path` beneath `home` one component at a time,
// never following a link blindly: a link is read and its target walked in
// its place, from the home again when it is absolute. A walk that would
// leave the home fails with kLeavesHome. With `created`, missing
// directories are made (mode 0777 before the umask) and recorded there.
Result<Parent> resolve_parent(const std::string& home, const std::string& path,
                              std::vector<Created>* created) {
  const std::vector<std::string> home_parts = components(home);
  auto relative = after_prefix(components(path), home_parts);
  // A target that is the home itself has its parent outside.
  if (!relative || relative->empty()) return fail(kLeavesHome);
  std::string name = std::move(relative->back());
  relative->pop_back();

  const int home_fd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (home_fd < 0) return fail_errno();
  std::vector<rt::UniqueFd> walked;  // the home, then each directory entered
  walked.emplace_back(home_fd);
  std::optional<std::vector<std::string>> real_home;  // read when first needed

  std::deque<std::string> todo(relative->begin(), relative->end());
  int links = 0;
  int makes = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      if (walked.size() == 1) return fail(kLeavesHome);
      walked.pop_back();
      continue;
    }
    const int top = walked.back().get();
    struct stat st {};
    if (::fstatat(top, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || created == nullptr || ++makes > kMaxLinks) return fail_errno();
      if (::mkdirat(top, c.c_str(), 0777) == 0) {
        const int copy = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) created->push_back(Created{rt::UniqueFd(copy), c});
      } else if (errno != EEXIST) {
        return fail_errno();
      }
      todo.push_front(std::move(c));  // look again at what is there now
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail_os(ELOOP);
      auto target = files::read_link_at(top, c);
      if (!target) return fail(std::move(target.error()));
      std::vector<std::string> parts = components(*target);
      if (!target->empty() && target->front() == '/') {
        auto inside = after_prefix(parts, home_parts);
        if (!inside) {
          if (!real_home) {
            char* real = ::realpath(home.c_str(), nullptr);
            real_home = real ? components(real) : home_parts;
            std::free(real);
          }
          inside = after_prefix(parts, *real_home);
        }
        if (!inside) return fail(kLeavesHome);
        walked.resize(1);
        parts = std::move(*inside);
      }
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    // Something else in the way: making a directory there would find the
    // name taken; only looking would find it is no directory.
    if (!S_ISDIR(st.st_mode)) return fail_os(created ? EEXIST : ENOTDIR);
    const int fd = ::openat(top, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno();
    walked.emplace_back(fd);
  }
  return Parent{std::move(walked.back()), std::move(name)};
}

bool file_holds_digest(const std::string& home, const std::string& path, const std::string& digest,
                       std::uint64_t size) {
  auto parent = resolve_parent(home, path, nullptr);
  if (!parent) return false;
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, 0) != 0) return false;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) return false;
  rt::UniqueFd fd(::openat(parent->dir.get(), parent->name.c_str(),
                           O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  // What was opened may not be what was looked at a moment ago.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  Sha256 sha;
  std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHashBlock)) + 1, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) return false;
    sha.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return total == size && sha.hex() == digest;
}

std::string error_text(int errnum) { return Error::os(errnum).render(); }

}  // namespace

Result<ParentBeneath> open_parent_beneath(const std::string& home, const std::string& path) {
  auto parent = resolve_parent(home, path, nullptr);
  if (!parent) return fail(std::move(parent.error()));
  return ParentBeneath{std::move(parent->dir), std::move(parent->name)};
}

std::string hex_digest(const std::array<unsigned char, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

std::uint64_t next_temp_counter() { return temp_counter.fetch_add(1, std::memory_order_relaxed); }

std::string temp_file_name(const std::string& final_name, std::uint64_t n) {
  const std::string name = final_name.empty() ? std::string("sync") : utf8::lossy(final_name);
  return "." + name + "." + std::to_string(n) + ".tandor-sync.tmp";
}

asio::awaitable<bool> holds_digest(std::string home, std::string path, std::string digest,
                                   std::uint64_t size) {
  auto job = [home = std::move(home), path = std::move(path), digest = std::move(digest),
              size]() noexcept {
    try {
      return file_holds_digest(home, path, digest, size);
    } catch (...) {
      return false;
    }
  };
  co_return co_await rt::run_blocking(std::move(job));
}

struct LayDown::State {
  std::optional<std::string> failure;  // begin() failed: the outcome's text
  rt::UniqueFd dir;                    // the parent (O_PATH)
  std::string name;                    // the target's final name
  std::string temp_name;
  rt::UniqueFd file;  // the temporary file while it is written
  std::vector<Created> created;
  Sha256 sha;
  std::uint64_t count = 0;
  std::optional<std::string> write_error;
};

namespace {

// Makes the parent and creates the temporary file beside the target,
// exclusively and never through a link; a name left behind by an earlier
// failure only moves it on to the next counter value.
void begin_file(LayDown::State& state, const std::string& home, const std::string& path) {
  auto parent = resolve_parent(home, path, &state.created);
  if (!parent) {
    state.failure = parent.error().render();
    return;
  }
  state.dir = std::move(parent->dir);
  state.name = std::move(parent->name);
  for (int attempt = 0;; ++attempt) {
    std::string temp = temp_file_name(state.name, next_temp_counter());
    const int fd = ::openat(state.dir.get(), temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      state.file.reset(fd);
      state.temp_name = std::move(temp);
      return;
    }
    if (errno != EEXIST || attempt + 1 >= kTempAttempts) {
      state.failure = error_text(errno);
      return;
    }
  }
}

void remove_temp(LayDown::State& state) {
  state.file.reset();
  if (!state.temp_name.empty()) ::unlinkat(state.dir.get(), state.temp_name.c_str(), 0);
}

// Flushes, checks, sets the mode, renames and flushes the directory.
DownOutcome finish_file(LayDown::State& state, std::uint64_t size, const std::string& digest,
                        std::uint32_t mode) {
  if (state.failure) return DownOutcome::io(*state.failure);
  if (state.write_error) {
    remove_temp(state);
    return DownOutcome::io(*state.write_error);
  }
  if (::fsync(state.file.get()) != 0) {
    const int e = errno;
    remove_temp(state);
    return DownOutcome::io(error_text(e));
  }
  if (state.count != size || state.sha.hex() != digest) {
    remove_temp(state);
    return DownOutcome::digest_mismatch();
  }
  if (::fchmod(state.file.get(), static_cast<mode_t>(mode)) != 0)
    return DownOutcome::io(error_text(errno));
  state.file.reset();
  if (::renameat(state.dir.get(), state.temp_name.c_str(), state.dir.get(), state.name.c_str()) !=
      0)
    return DownOutcome::io(error_text(errno));
  // The new entry reaches stable storage with its directory. This flush runs
  // here on the pool like the rest: on the scheduler thread it would stall
  // every other file of the round (a round of 20,000 small files took 76 s
  // that way against 18 s here). A failure leaves the file written all the
  // same.
  const int dir = ::openat(state.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    while (::fsync(dir) != 0 && errno == EINTR) {
    }
    ::close(dir);
  }
  return DownOutcome::written();
}

}  // namespace

asio::awaitable<LayDown> LayDown::begin(std::string home, std::string path) {
  auto job = [home = std::move(home), path = std::move(path)]() noexcept {
    auto state = std::make_shared<State>();
    try {
      begin_file(*state, home, path);
    } catch (...) {
      state->failure = "background task failed";
    }
    return state;
  };
  co_return LayDown(co_await rt::run_blocking(std::move(job)));
}

asio::awaitable<void> LayDown::write(std::string piece) {
  if (state_->failure || state_->write_error) co_return;
  auto job = [state = state_, piece = std::move(piece)]() noexcept {
    try {
      state->sha.update(piece);
      state->count += piece.size();
      auto written = files::write_all(state->file.get(), piece);
      if (!written) state->write_error = written.error().render();
    } catch (...) {
      state->write_error = "task panicked";
    }
  };
  co_await rt::run_blocking(std::move(job));
}

asio::awaitable<DownOutcome> LayDown::finish(std::uint64_t size, std::string digest,
                                             std::uint32_t mode) {
  auto job = [state = state_, size, digest = std::move(digest), mode]() noexcept {
    try {
      return finish_file(*state, size, digest, mode);
    } catch (...) {
      return DownOutcome::io("task panicked");
    }
  };
  co_return co_await rt::run_blocking(std::move(job));
}

asio::awaitable<void> LayDown::abandon() {
  auto job = [state = state_]() noexcept {
    remove_temp(*state);
    // Innermost first; a directory something else has meanwhile put
    // entries into stays.
    for (auto it = state->created.rbegin(); it != state->created.rend(); ++it)
      ::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);
    state->created.clear();
  };
  co_await rt::run_blocking(std::move(job));
}

asio::awaitable<DownOutcome> lay_down_file(std::string home, std::string path, std::uint64_t size,
                                           std::string digest, std::uint32_t mode,
                                           std::vector<std::string> pieces) {
  LayDown file = co_await LayDown::begin(std::move(home), std::move(path));
  for (std::string& piece : pieces) co_await file.write(std::move(piece));
  co_return co_await file.finish(size, std::move(digest), mode);
}

}  // namespace radu::sync

#include "daemon/task_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "daemon/task_files.hpp"

namespace radu::daemon {

Result<nlohmann::json> status_op(const std::string& tasks_dir, const std::vector<std::string>& ids) {
  nlohmann::json answer = nlohmann::json::array();
  for (const auto& id : ids) answer.push_back(TRY(task_status(tasks_dir, id)));
  return answer;
}

Result<nlohmann::json> list_op(const std::string& tasks_dir) {
  return status_op(tasks_dir, TRY(list_task_ids(tasks_dir)));
}

Result<nlohmann::json> log_op(const std::string& tasks_dir, const std::string& id, std::uint64_t offset,
                              std::uint64_t max_bytes) {
  TRY(validate_task_id(id));
  if (max_bytes > kMaxLogBytes) return fail("max-bytes exceeds 16 MiB");
  int fd = ::open(task_file_path(tasks_dir, id, "log").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_errno();
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail_os(EINVAL);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno();
  const std::uint64_t want = std::min(max_bytes, size > offset ? size - offset : 0);
  std::string bytes(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, bytes.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  const std::uint64_t next = offset + got;
  return nlohmann::json{{"eof", next >= size}, {"nextOffset", next}, {"text", encoding::base64(bytes)}};
}

Result<std::optional<nlohmann::json>> signal_begin(const std::string& tasks_dir, const std::string& id,
                                                   std::uint64_t grace_ms) {
  TRY(validate_task_id(id));
  if (grace_ms > kMaxGraceMs) return fail("grace-ms exceeds 60000");
  if (files::exists(task_file_path(tasks_dir, id, "exit"))) return TRY(task_status(tasks_dir, id));
  Metadata meta = TRY(read_task_metadata(tasks_dir, id));
  if (!process_matches(meta)) return fail("task vanished; refusing to signal a mismatched process");
  TRY(write_stop_record(tasks_dir, id, grace_ms, false));
  return std::nullopt;
}

}  // namespace radu::daemon

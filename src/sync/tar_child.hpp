// GNU tar as a child of the daemon, run inside the home directory by a fixed
// sh script that writes tar's exit status to standard error as a marker
// line; the status is taken from that line, not from the child's own exit.
// Standard error is drained by a plain thread all the time, and for create
// a second plain thread feeds tar the NUL-separated file list. The exit of
// the child is awaited through a pidfd, never with waitpid, so the daemon's
// reaper stays the one that collects it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "rt/process.hpp"
#include "sync/archive_index.hpp"

namespace radu::sync {

inline constexpr std::string_view kTarMarker = "TANDOR_TAR_EXIT=";
inline constexpr std::string_view kTarScript =
    "tar --directory \"$0\" \"$@\"; echo \"TANDOR_TAR_EXIT=$?\" >&2";

enum class TarDirection { Create, Extract };

// What the pipe of the archive holds (an extraction's standard input, a
// create's standard output), where the kernel grants it (it grants
// unprivileged processes up to fs.pipe-max-size, 1 MiB by default).
inline constexpr int kTarPipeBytes = 1 << 20;

// The arguments after the directory: create reads a NUL-separated list of
// names from standard input and writes the archive to standard output;
// extract reads the archive from standard input.
std::vector<std::string> tar_arguments(TarDirection direction);

// "sh" (looked up on PATH) with "-c", the script, the directory as $0 and
// the arguments as "$@". Standard streams are left for the caller to set.
rt::SpawnOptions tar_command(const std::string& directory, const std::vector<std::string>& args);

// The list tar archives: each entry's path as the file system spells it,
// each followed by one NUL byte.
std::string tar_file_list(const std::vector<Entry>& selection);

// Thread body: reads `fd` to its end, closes it, and answers the text; empty
// when the bytes are not valid UTF-8. A read error keeps what came before.
std::string read_tar_stderr(UniqueFd fd);
// Thread body: writes all of `list` to `fd` (retrying interrupted writes),
// closes it and answers the write error, if any.
Status feed_tar_list(UniqueFd fd, std::string list);

// The status of the last marker line of `text`, or nullopt when there is
// none or its rest is not a signed 32-bit decimal number.
std::optional<int> tar_exit_status(std::string_view text);
// The lines of `text` that are not marker lines, trimmed, the last five of
// them joined with " | ".
std::string tar_stderr_text(std::string_view text);
// The status check of the ending: `text` is tar's whole standard error.
Status check_tar_status(TarDirection direction, std::string_view text);

// One started tar child and what serves it. The round that starts it owns
// it. Dropping it early (a failed or cancelled round) closes the pipe ends
// it still holds, detaches its threads and waits for nothing: tar ends on
// its own once its pipes are closed, and the daemon's reaper collects it.
class TarChild {
 public:
  // Starts the child in `directory`: for create with the file list fed by a
  // thread and the archive readable from take_stdout(); for extract with
  // standard input left to the caller (take_stdin()) and standard output on
  // the null device. Where the kernel can, the child is confined to
  // `directory` (rt/landlock.hpp): an extraction's writes, and a create's
  // reads (besides what starting sh and tar needs), a create then changing
  // nothing on disk. A start failure is "cannot start tar" with the cause;
  // a child the kernel cannot confine starts unconfined, after a warning
  // logged once per direction.
  static Result<TarChild> start(TarDirection direction, const std::string& directory,
                                std::string file_list = {});

  TarChild(TarChild&&) noexcept;
  TarChild& operator=(TarChild&&) noexcept;
  ~TarChild();

  pid_t pid() const;
  // Whether the kernel confines the child to its directory: an
  // extraction's writes, or a create's reads (see start()). An extraction's
  // stream is checked either way (sync/tar_members.hpp); a create that is
  // not confined follows whatever links it meets on the way to each listed
  // path.
  bool confined() const;
  // The read end of tar's standard output (create), handed over once; its
  // pipe holds kTarPipeBytes where the kernel grants that.
  UniqueFd take_stdout();
  // The write end of tar's standard input (extract), handed over once; its
  // pipe holds kTarPipeBytes where the kernel grants that.
  UniqueFd take_stdin();

  // Ends the child once the data stream is complete: joins the feeder
  // (create), closes standard input if still held, waits for sh to exit,
  // takes standard error and checks the marker status: 0 or 1 is success
  // for create, 0 alone for extract. Errors: "the tar feeder panicked",
  // "cannot hand tar the file list", "tar failed (exit N): <text>", "tar
  // ended without an exit status: <text>". The joins run on the blocking
  // pool and the wait on the pidfd, so the scheduler thread never blocks.
  boost::asio::awaitable<Status> finish();
  // finish() without the status check: the steps up to taking standard
  // error, answering its whole text (for a caller that has a failure of its
  // own to report first, such as archive-down's decompressor).
  boost::asio::awaitable<Result<std::string>> end();

  struct State;

 private:
  explicit TarChild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace radu::sync

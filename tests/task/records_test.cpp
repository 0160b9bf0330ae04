/*
 * Exercises the task records layer against real files and real processes: task id and ring session
 * validation, listing task ids from a directory, parsing exit facts, metadata with its pgid file,
 * and /proc stat text, matching metadata against a live process, the status JSON of each task
 * state, and the stop, request and launch-error records. Each test builds a fresh TempDir and
 * writes records named "<id>.<suffix>" before calling the reader under test. Child spawns and
 * reaps the processes the match and status tests describe, and live_metadata builds a Metadata
 * from that process's /proc entries. plant puts a FIFO, link, directory or oversized file where a
 * record belongs, so the readers' refusal of such entries can be checked.
 */
#include "task/records.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include "base/files.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"

// Declared so posix_spawnp can hand the test's own environment, including PATH, to the child.
extern char** environ;

namespace radu::task {
namespace {

using namespace std::string_literals;

using radu::test_support::outcome;

using radu::test_support::read_file;
using radu::test_support::TempDir;
using radu::test_support::write_file;

// A child process started by the test; killed (if still running) and reaped
// when the guard goes away.
class Child {
 public:
  // Runs argv[0] (looked up on PATH); `own_group` makes it lead a new group.
  Child(std::vector<std::string> args, bool own_group) {
    // posix_spawnp wants a null-terminated array of char*; these point into the strings held by
    // `args`, which live until the constructor returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Process group 0 together with POSIX_SPAWN_SETPGROUP makes the child's group id its own pid,
    // so it leads a group as the metadata of a task expects (pgid == pid).
    if (own_group) {
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    // posix_spawnp reports failure through its return value, not errno; throwing ends the test
    // case that built the child.
    int rc = ::posix_spawnp(&pid_, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("posix_spawnp failed");
  }
  // SIGKILL followed by waitpid also covers a child that has already exited: killing a zombie does
  // nothing and waitpid reaps it, so no process outlives the test. The loop retries only when
  // interrupted by a signal.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to end but leaves it unreaped: a zombie.
  void wait_exit_unreaped() const {
    // WNOWAIT leaves the child waitable, so its /proc entry stays readable with state 'Z' and the
    // destructor can still reap it later.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }

 private:
  // Stays -1 unless the spawn succeeds; the destructor acts only on a positive pid, because kill
  // with 0 or -1 would signal a whole group or every permitted process.
  pid_t pid_ = -1;
};

// The metadata that names `pid` as it runs now.
Metadata live_metadata(std::string id, pid_t pid) {
  // pgid and start time come from the process's /proc stat at this moment and the boot id from the
  // system, so the result describes the process exactly; any read failure throws and aborts the
  // test.
  auto st = read_proc_stat(pid);
  if (!st) throw std::runtime_error(st.error().render());
  auto boot = read_boot_id();
  if (!boot) throw std::runtime_error(boot.error().render());
  Metadata m;
  m.id = std::move(id);
  m.pid = pid;
  m.pgid = st->pgid;
  m.start_time = st->start_time;
  m.boot_id = *boot;
  // Fixed values: the match tests alter only pid, pgid, start time and boot id.
  m.started_at = 1;
  m.max_lifetime_secs = 60;
  return m;
}

TEST(TaskId, NonemptyFilenameOfAtMost200Bytes) {
  const std::string refused = "id must be a nonempty filename of at most 200 bytes";
  // The id is accepted with up to 200 bytes (201 is refused), and leading dots are fine unless the
  // whole name is "." or "..". The "a\0b"s literal keeps its embedded NUL only because of the s
  // suffix; a plain literal would end at the NUL and test "a" instead.
  struct Case {
    std::string id;
    std::string expected;
  } cases[] = {
      {"t", "ok"},
      {std::string(200, 'x'), "ok"},
      {"..a", "ok"},
      {".hidden", "ok"},
      {"\xC3\xA9t\xC3\xA9 with spaces", "ok"},
      {std::string(201, 'x'), refused},
      {"", refused},
      {".", refused},
      {"..", refused},
      {"a/b", refused},
      {"/", refused},
      {"a\0b"s, refused},
  };
  // Printing the size as well helps tell apart cases like 200 and 201 repeated letters or a name
  // with an embedded NUL.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(validate_task_id(c.id)), c.expected) << c.id.size() << " " << c.id;
}

// Up to 256 bytes, each a letter, digit, underscore or dash; 257 bytes, the empty name, slash,
// space, dot and any byte above 0x7F are refused.
TEST(RingSession, LettersDigitsUnderscoreAndDashUpTo256) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {std::string(256, 'a'), true},
      {"Az09_-", true},
      {std::string(257, 'a'), false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"a.b", false},
      {"\xC3\xA9", false},
  };
  // outcome yields "ok" on success or the error's rendered text, so valid and invalid cases share
  // one comparison.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(validate_ring_session(c.name)), c.valid ? "ok" : "invalid ring session")
        << c.name;
}

// Only names ending in exactly ".log" count: "c.LOG", "log" with no dot, "a.log.tmp", "a.meta" and
// "a.exit" are dropped. Ids are sorted by byte value, so uppercase "Z" comes before "a", and
// duplicates are removed.
TEST(ListTaskIds, LogEntriesSortedByBytesAndDeduplicated) {
  TempDir dir;
  for (const char* name : {"b.log", "a.log", "a.log.tmp", "a.meta", "a.exit", "Z.log", "log",
                           "c.LOG", "\xC3\xA9.log", "\xFF.log", "\xFE.log"})
    write_file(dir.file(name), "");
  auto ids = list_task_ids(dir.path());
  ASSERT_TRUE(ids) << ids.error().render();
  // Names that are not UTF-8 are read lossily, so the last two become one id.
  const std::vector<std::string> expected = {"Z", "a", "b", "\xC3\xA9", "\xEF\xBF\xBD"};
  EXPECT_EQ(*ids, expected);
}

// Collects the log lines written while it lives.
// The "name" field of each "skipping an entry that is not a task" warning.
std::vector<std::string> skipped(const test_support::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    auto event = nlohmann::json::parse(line);
    if (event["level"] == "WARN" && event["target"] == "tandor_radu::runtime" &&
        event["fields"]["message"] == "skipping an entry that is not a task")
      out.push_back(event["fields"]["name"]);
  }
  return out;
}

// Entries skipped with a warning: ".log", "..log" and "...log" leave the ids "", "." and "..",
// which are not valid ids; a 201-byte id is too long; and a directory, a FIFO and symlinks are not
// regular files. Only the regular file "real.log" is listed.
TEST(ListTaskIds, EntriesThatAreNotTasksAreSkippedWithOneWarningEach) {
  TempDir dir;
  TempDir outside;
  write_file(outside.file("x.log"), "");
  write_file(dir.file("real.log"), "");
  // Names unique to this test: warnings are remembered per process.
  write_file(dir.file(".log"), "");
  write_file(dir.file("..log"), "");
  write_file(dir.file("...log"), "");
  write_file(dir.file(std::string(201, 'k') + ".log"), "");
  ASSERT_EQ(::mkdir(dir.file("skip-dir.log").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.file("skip-fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(outside.file("x.log").c_str(), dir.file("skip-link.log").c_str()), 0);
  // The relative target "real.log" resolves to a real log inside the same directory, yet the entry
  // is still skipped: it is the entry itself that must be a regular file, not what it points to.
  ASSERT_EQ(::symlink("real.log", dir.file("skip-inner-link.log").c_str()), 0);
  const std::vector<std::string> real = {"real"};

  test_support::LogCapture capture;
  auto ids = list_task_ids(dir.path());
  ASSERT_TRUE(ids) << ids.error().render();
  EXPECT_EQ(*ids, real);
  auto warned = skipped(capture);
  // Warnings come out in directory order, so both sides are sorted before they are compared.
  std::sort(warned.begin(), warned.end());
  std::vector<std::string> expected = {".log",
                                       "...log",
                                       "..log",
                                       std::string(201, 'k') + ".log",
                                       "skip-dir.log",
                                       "skip-fifo.log",
                                       "skip-inner-link.log",
                                       "skip-link.log"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(warned, expected);

  // Listing again (as every sweep does) answers the same and says nothing new.
  ids = list_task_ids(dir.path());
  ASSERT_TRUE(ids) << ids.error().render();
  EXPECT_EQ(*ids, real);
  // The capture still holds the first listing's warnings, so an unchanged count means the second
  // listing added none.
  EXPECT_EQ(skipped(capture).size(), expected.size());
}

// A missing directory is an error carrying the OS message, while an existing empty directory
// succeeds with no ids.
TEST(ListTaskIds, MissingDirectoryIsTheOsError) {
  TempDir dir;
  EXPECT_EQ(outcome(list_task_ids(dir.file("missing"))), "No such file or directory (os error 2)");
  auto empty = list_task_ids(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Reads and then checks an exit fact.
std::string exit_fact_outcome(std::string_view bytes) {
  auto fact = read_exit_fact(bytes);
  if (!fact) return fact.error().render();
  return outcome(check_exit_fact(*fact));
}

TEST(ExitFact, ReadAndCheck) {
  const std::string malformed = "malformed exit fact";
  const std::string raw = "malformed raw exit code";
  // Rules shown by the table: a code of 0..255 goes with a null signal; a signal goes with a null
  // code; both null is malformed. Signals are uppercase names such as SEGV, or RTMIN+n and RTMAX-n
  // with at least one digit. rawCode is optional and, if present, null or 0..255. endedAt may be
  // at most 2^53 - 1. Extra fields are ignored, and an array fills the fields by position.
  struct Case {
    std::string bytes;
    // The error column counts characters: the object `{"code":0,"signal":null,"endedAt":1}` is 36
    // characters, so after " x" the x is at column 38, and a directly following "{}" starts at
    // column 37.
    std::string expected;
  } cases[] = {
      {R"({"code":0,"signal":null,"endedAt":1})", "ok"},
      {R"({"code":200,"signal":null,"endedAt":1})", "ok"},
      {R"({"code":255,"signal":null,"endedAt":1,"rawCode":255})", "ok"},
      {R"({"code":256,"signal":null,"endedAt":1})", malformed},
      {R"({"code":-1,"signal":null,"endedAt":1})", malformed},
      {R"({"code":null,"signal":null,"endedAt":1})", malformed},
      {R"({"code":0,"signal":"TERM","endedAt":1})", malformed},
      {R"({"code":null,"signal":"RTMIN+3","endedAt":1})", "ok"},
      {R"({"code":null,"signal":"RTMAX-0","endedAt":1})", "ok"},
      {R"({"code":null,"signal":"SEGV","endedAt":1})", "ok"},
      {R"({"code":null,"signal":"RTMIN+","endedAt":1})", malformed},
      {R"({"code":null,"signal":"sigterm","endedAt":1})", malformed},
      {R"({"code":null,"signal":"","endedAt":1})", malformed},
      {R"({"code":0,"signal":null,"endedAt":1,"rawCode":256})", raw},
      {R"({"code":0,"signal":null,"endedAt":1,"rawCode":-1})", raw},
      {R"({"code":null,"signal":"KILL","endedAt":1,"rawCode":-1})", raw},
      {R"({"code":null,"signal":null,"endedAt":1,"rawCode":300})", raw},
      {R"({"code":0,"signal":null,"endedAt":1,"rawCode":null})", "ok"},
      {R"({"signal":null,"endedAt":1})", "missing field `code`"},
      {R"({"code":0,"endedAt":1})", "missing field `signal`"},
      {R"({"code":0,"signal":null})", "missing field `endedAt`"},
      {R"({"code":0,"signal":null,"endedAt":9007199254740991})", "ok"},
      {R"({"code":0,"signal":null,"endedAt":9007199254740992})", malformed},
      {R"({"code":0,"code":0,"signal":null,"endedAt":1})", "duplicate field `code`"},
      {R"([0,null,5])", "ok"},
      {R"([0,null,5,0])", "ok"},
      {R"([null,null,5])", malformed},
      {R"({"code":0,"signal":null,"endedAt":1,"note":"x","extra":[1,{}]})", "ok"},
      {"{\"code\":0,\"signal\":null,\"endedAt\":1}\n", "ok"},
      {R"({"code":0,"signal":null,"endedAt":1} x)", "trailing characters at line 1 column 38"},
      {R"({"code":0,"signal":null,"endedAt":1}{})", "trailing characters at line 1 column 37"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_fact_outcome(c.bytes), c.expected) << c.bytes;
}

TEST(ExitFact, PositionalFormFillsFieldsInOrder) {
  // Positions are code, signal, endedAt and rawCode; a null code reads as an empty optional.
  auto fact = read_exit_fact("[null,\"RTMIN+3\",5,137]");
  ASSERT_TRUE(fact) << fact.error().render();
  EXPECT_FALSE(fact->code);
  EXPECT_EQ(fact->signal, "RTMIN+3");
  EXPECT_EQ(fact->ended_at, 5u);
  EXPECT_EQ(fact->raw_code, 137);

  ExitFact written{.code = 7, .signal = std::nullopt, .ended_at = 9, .raw_code = 7};
  // Encoding always writes the object form with camelCase keys in this order and a trailing
  // newline, and that text reads back to the same values.
  EXPECT_EQ(encode_exit_fact(written),
            "{\"code\":7,\"signal\":null,\"endedAt\":9,\"rawCode\":7}\n");
  auto back = read_exit_fact(encode_exit_fact(written));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, 7);
  EXPECT_EQ(back->raw_code, 7);
}

TEST(TaskMetadata, ReadsMetaAndAgreeingPgid) {
  const std::string meta =
      R"({"id":"t","pid":4242,"pgid":4242,"startTime":1,"bootId":"b","startedAt":2,)"
      R"("maxLifetimeSecs":3})";
  const std::string meta_ring =
      R"({"id":"t","pid":4242,"pgid":4242,"startTime":1,"bootId":"b","startedAt":2,)"
      R"("maxLifetimeSecs":3,"ringSession":"s-1"})";
  // Metadata is rejected as invalid when its pgid differs from its pid, when its pid is 1, or when
  // its id is not the requested one ("u" read as "t").
  const std::string invalid = "invalid metadata";
  struct Case {
    // The pgid file is read as an integer after surrounding whitespace is trimmed, and a leading
    // '+' is accepted; the number must equal the metadata's pgid. A blank file trims to empty, and
    // values beyond the integer's range get overflow errors.
    std::optional<std::string> meta;
    std::optional<std::string> pgid;
    std::string expected;
  } cases[] = {
      {meta, " 4242\n", "ok"},
      {meta_ring, "4242", "ok"},
      {meta, "+4242", "ok"},
      {meta, "4243", "pgid disagrees with metadata"},
      {meta, "-4242", "pgid disagrees with metadata"},
      {R"({"id":"t","pid":4242,"pgid":4243,"startTime":1,"bootId":"b","startedAt":2,"maxLifetimeSecs":3})",
       "4242", invalid},
      {R"({"id":"t","pid":1,"pgid":1,"startTime":1,"bootId":"b","startedAt":2,"maxLifetimeSecs":3})",
       "1", invalid},
      {R"({"id":"u","pid":4242,"pgid":4242,"startTime":1,"bootId":"b","startedAt":2,"maxLifetimeSecs":3})",
       "4242", invalid},
      {meta, "", "cannot parse integer from empty string"},
      {meta, " \n", "cannot parse integer from empty string"},
      {meta, "12a", "invalid digit found in string"},
      {meta, "+", "invalid digit found in string"},
      {meta, "99999999999", "number too large to fit in target type"},
      {meta, "-99999999999", "number too small to fit in target type"},
      {meta, std::nullopt, "No such file or directory (os error 2)"},
      {std::nullopt, "4242", "No such file or directory (os error 2)"},
      {R"({"id":"t","pid":4242,"pid":4242,"pgid":4242,"startTime":1,"bootId":"b","startedAt":2,)"
       R"("maxLifetimeSecs":3})",
       "4242", "duplicate field `pid`"},
      {R"({"id":"t","pid":4242,"pgid":4242,"startTime":1,"bootId":"b","startedAt":2})", "4242",
       "missing field `maxLifetimeSecs`"},
  };
  // A fresh directory per case keeps one case's files out of the next; nullopt means that file is
  // not written at all, which gives the OS error for the missing file.
  for (const auto& c : cases) {
    TempDir dir;
    if (c.meta) write_file(dir.file("t.meta"), *c.meta);
    if (c.pgid) write_file(dir.file("t.pgid"), *c.pgid);
    EXPECT_EQ(outcome(read_task_metadata(dir.path(), "t")), c.expected)
        << c.meta.value_or("<none>") << " / " << c.pgid.value_or("<none>");
  }

  // Every field is checked once on a full record, including the optional ringSession.
  TempDir dir;
  write_file(dir.file("t.meta"), meta_ring);
  write_file(dir.file("t.pgid"), " 4242\n");
  auto m = read_task_metadata(dir.path(), "t");
  ASSERT_TRUE(m) << m.error().render();
  EXPECT_EQ(m->id, "t");
  EXPECT_EQ(m->pid, 4242);
  EXPECT_EQ(m->pgid, 4242);
  EXPECT_EQ(m->start_time, 1u);
  EXPECT_EQ(m->boot_id, "b");
  EXPECT_EQ(m->started_at, 2u);
  EXPECT_EQ(m->max_lifetime_secs, 3u);
  EXPECT_EQ(m->ring_session, "s-1");
  // What the daemon writes reads back the same.
  EXPECT_EQ(encode_metadata(*m), meta_ring + "\n");
}

// The command name runs from the "(" after the pid to the last ")", so "(a) (b)" names "a) (b" and
// "())" names ")". tail20 supplies exactly 20 fields after the name: the pgid is the 3rd (77) and
// the start time the 20th (4567). Fields beyond those are ignored, while 19 fields are too short.
// A '+' sign is accepted and '-' is refused.
TEST(ProcStat, SplitsAtTheLastParenthesis) {
  // 20 fields after the command name: state, ppid, pgrp, ... starttime.
  const std::string tail20 = " S 1 77 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 4567";
  struct Case {
    std::string text;
    std::string expected;  // "pid state pgid start" or the error
  } cases[] = {
      {"123 (a) (b)" + tail20, "123 S 77 4567"},
      {"123 (sleep)" + tail20 + " 24 25 26\n", "123 S 77 4567"},
      {"9 ())" + tail20, "9 S 77 4567"},
      {"123 (x) Z 1 77 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 +4567", "123 Z 77 4567"},
      {"123 (a) S 1 77 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23", "short proc stat"},
      {"123 (a b" + tail20, "missing comm terminator"},
      {"123 a)" + tail20, "missing comm"},
      {"x (a)" + tail20, "invalid pid in proc stat"},
      {"123 (a) S 1 7x 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 4567",
       "invalid process group in proc stat"},
      {"123 (a) S 1 77 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 -4567",
       "invalid start time in proc stat"},
  };
  for (const auto& c : cases) {
    auto st = parse_proc_stat(c.text);
    // Success is rendered as "pid state pgid start" so that results and errors share one expected
    // string.
    std::string got = st ? std::to_string(st->pid) + " " + st->state + " " +
                               std::to_string(st->pgid) + " " + std::to_string(st->start_time)
                         : st.error().render();
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// The fields after the command name, joined by "|" here, or the error.
TEST(ProcStat, FieldsAfterTheCommandNameSplitAtAsciiWhiteSpace) {
  struct Case {
    std::string text;
    std::string fields;
  };
  // After the last ')', fields split only at ASCII space, tab, newline, vertical tab, form feed
  // and carriage return. Bytes such as 0xA0 and 0x85 stay inside a field. Nothing after the name
  // gives no fields, and a missing ')' is an error.
  const Case cases[] = {
      {"12 (sleep) S 7 12", "S|7|12"},
      {"12 (a (b) c) (d) R 1 2", "R|1|2"},  // spaces and parentheses in the name
      {"12 (x) y)) Z\t3\n", "Z|3"},         // the last ')' ends the name
      {"12 (a) S\v7\f8\r9", "S|7|8|9"},
      {"12 (a) S\xA0"
       "7 \x85"
       "9",
       "S\xA0"
       "7|\x85"
       "9"},  // bytes above 0x7F never separate
      {"12 (a)", ""},
      {"12 (a S 7", "missing comm terminator"},
  };
  for (const auto& c : cases) {
    auto fields = proc_stat_fields(c.text);
    std::string got;
    if (!fields) {
      got = fields.error().render();
    } else {
      // Fields are joined with "|", so an empty field list gives the empty string, unlike an
      // error's text.
      for (std::string_view f : *fields) got += (got.empty() ? "" : "|") + std::string(f);
    }
    EXPECT_EQ(got, c.fields) << c.text;
  }
}

TEST(ProcStat, ReadsThisProcess) {
  auto st = read_proc_stat(::getpid());
  ASSERT_TRUE(st) << st.error().render();
  EXPECT_EQ(st->pid, ::getpid());
  EXPECT_EQ(st->pgid, ::getpgrp());
  // The test process is itself running while it reads its own stat, so the state is 'R'.
  EXPECT_EQ(st->state, 'R');
  auto boot = read_boot_id();
  ASSERT_TRUE(boot) << boot.error().render();
  EXPECT_EQ(boot->size(), 36u);  // a UUID, newline removed
}

TEST(ProcessMatches, LiveGroupLeaderWithSameStartAndBoot) {
  // The child leads its own group, so its live description has pgid == pid and matches. Each case
  // then changes one field of that description, and each such change alone makes the match fail.
  Child child({"sleep", "60"}, /*own_group=*/true);
  const Metadata meta = live_metadata("t", child.pid());
  ASSERT_EQ(meta.pgid, child.pid());
  EXPECT_TRUE(process_matches(meta));

  struct Case {
    const char* what;
    void (*change)(Metadata&);
  } cases[] = {
      {"start time", [](Metadata& m) { m.start_time += 1; }},
      {"boot id", [](Metadata& m) { m.boot_id = "00000000-0000-0000-0000-000000000000"; }},
      {"pgid", [](Metadata& m) { m.pgid = ::getpgrp(); }},
      {"pid", [](Metadata& m) { m.pid = ::getpid(); }},
  };
  for (const auto& c : cases) {
    // Copied per case so that changes never add up across cases.
    Metadata changed = meta;
    c.change(changed);
    EXPECT_FALSE(process_matches(changed)) << c.what;
  }
}

TEST(ProcessMatches, FalseForAZombie) {
  // `true` exits at once, and wait_exit_unreaped leaves it a zombie whose stat is still readable,
  // so live_metadata can describe it.
  Child child({"true"}, /*own_group=*/true);
  child.wait_exit_unreaped();
  auto st = read_proc_stat(child.pid());
  ASSERT_TRUE(st) << st.error().render();
  ASSERT_EQ(st->state, 'Z');
  // Everything but the state agrees.
  EXPECT_FALSE(process_matches(live_metadata("t", child.pid())));
}

TEST(ProcessMatches, FalseUnlessPidLeadsItsGroup) {
  // A live child in the test's own group, named as if it led one.
  Child member({"sleep", "60"}, /*own_group=*/false);
  // Without its own group, the child's real pgid is the test's, which the assertion confirms.
  Metadata m = live_metadata("t", member.pid());
  ASSERT_NE(m.pgid, member.pid());
  // Setting pgid to the pid makes the description look like a group leader's, but /proc shows the
  // test's group, so the match fails.
  m.pgid = m.pid;
  EXPECT_FALSE(process_matches(m));

  // pid 1 is never a task, even described exactly.
  Metadata init = live_metadata("t", 1);
  init.pgid = 1;
  EXPECT_FALSE(process_matches(init));
}

TEST(TaskStatus, EachStateAsExactJson) {
  // States as the table shows them. A valid exit fact with a log is "exited", even when live
  // metadata is present. No log, an invalid or unreadable exit fact, or no files at all give
  // "unknown". A log with no metadata, or with metadata naming another process, gives "vanished".
  // Live metadata without an exit fact gives "running".
  Child child({"sleep", "60"}, /*own_group=*/true);
  const Metadata live = live_metadata("t", child.pid());
  Metadata stale = live;
  stale.start_time += 1;
  const std::string pgid = std::to_string(child.pid()) + "\n";
  const std::string exit_code = R"({"code":3,"signal":null,"endedAt":1700000000000,"rawCode":3})";
  const std::string exit_signal = R"({"code":null,"signal":"TERM","endedAt":5})";

  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // suffix -> content of t.<suffix>
    // Keys come out in alphabetical order. rawCode appears only when the exit fact has it, and
    // "expired":true only when the expired file holds exactly "true\n"; "true" without the newline
    // or "false\n" add nothing. logBytes is the log size, e.g. "hello\n" gives 6.
    std::string expected;
  } cases[] = {
      {"exited with a code",
       {{"log", "hello\n"}, {"exit", exit_code}},
       R"({"code":3,"endedAt":1700000000000,"id":"t","logBytes":6,"rawCode":3,"signal":null,"state":"exited"})"},
      {"exited by a signal",
       {{"log", ""}, {"exit", exit_signal}, {"meta", encode_metadata(live)}, {"pgid", pgid}},
       R"({"code":null,"endedAt":5,"id":"t","logBytes":0,"signal":"TERM","state":"exited"})"},
      {"exit fact without a log",
       {{"exit", exit_code}},
       R"({"code":null,"endedAt":null,"id":"t","logBytes":null,"signal":null,"state":"unknown"})"},
      {"invalid exit fact",
       {{"log", "abc"}, {"exit", R"({"code":256,"signal":null,"endedAt":5})"}},
       R"({"code":null,"endedAt":null,"id":"t","logBytes":3,"signal":null,"state":"unknown"})"},
      {"unreadable exit fact",
       {{"log", "abc"}, {"exit", "{"}},
       R"({"code":null,"endedAt":null,"id":"t","logBytes":3,"signal":null,"state":"unknown"})"},
      {"log without metadata",
       {{"log", "abc"}},
       R"({"code":null,"endedAt":null,"id":"t","logBytes":3,"signal":null,"state":"vanished"})"},
      {"metadata naming another process",
       {{"log", "abc"}, {"meta", encode_metadata(stale)}, {"pgid", pgid}},
       R"({"code":null,"endedAt":null,"id":"t","logBytes":3,"signal":null,"state":"vanished"})"},
      {"nothing at all",
       {},
       R"({"code":null,"endedAt":null,"id":"t","logBytes":null,"signal":null,"state":"unknown"})"},
      {"running",
       {{"log", "abc"}, {"meta", encode_metadata(live)}, {"pgid", pgid}},
       R"({"code":null,"endedAt":null,"id":"t","logBytes":3,"signal":null,"state":"running"})"},
      {"running and expired",
       {{"log", "abc"}, {"meta", encode_metadata(live)}, {"pgid", pgid}, {"expired", "true\n"}},
       R"({"code":null,"endedAt":null,"expired":true,"id":"t","logBytes":3,"signal":null,"state":"running"})"},
      {"exited and expired",
       {{"log", "hello\n"}, {"exit", exit_signal}, {"expired", "true\n"}},
       R"({"code":null,"endedAt":5,"expired":true,"id":"t","logBytes":6,"signal":"TERM","state":"exited"})"},
      {"expired without its newline",
       {{"log", "abc"}, {"meta", encode_metadata(live)}, {"pgid", pgid}, {"expired", "true"}},
       R"({"code":null,"endedAt":null,"id":"t","logBytes":3,"signal":null,"state":"running"})"},
      {"expired holding something else",
       {{"log", "abc"}, {"exit", exit_signal}, {"expired", "false\n"}},
       R"({"code":null,"endedAt":5,"id":"t","logBytes":3,"signal":"TERM","state":"exited"})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each entry becomes the file t.<suffix> in a fresh directory.
    for (const auto& [suffix, content] : c.files) write_file(dir.file("t." + suffix), content);
    auto answer = task_status(dir.path(), "t");
    ASSERT_TRUE(answer) << c.what << ": " << answer.error().render();
    EXPECT_EQ(json::dump(*answer), c.expected) << c.what;
    // The text a long answer is streamed from is the same, byte for byte.
    std::string text;
    // read_task_status with append_status_text is the path a long answer takes; it must match the
    // dumped value byte for byte.
    append_status_text(text, read_task_status(dir.path(), "t"));
    EXPECT_EQ(text, c.expected) << c.what;
  }
}

TEST(TaskStatus, TextOfOddRecordsAndIdsIsTheDumpedValue) {
  // These cases pin no expected text, only that both forms agree: dangling links at meta, expired
  // and exit, a log that is a symlink, an id that needs JSON escaping, and an id that is not valid
  // UTF-8.
  struct Case {
    const char* what;
    std::string id;
    std::map<std::string, std::string> files;  // suffix -> content
    std::map<std::string, std::string> links;  // suffix -> link target
  } cases[] = {
      {"metadata a dangling link", "t", {{"log", "abc"}}, {{"meta", "missing"}}},
      {"expired a dangling link", "t", {{"log", ""}}, {{"expired", "missing"}}},
      {"exit a dangling link", "t", {{"log", "x"}}, {{"exit", "missing"}}},
      {"log a link", "t", {{"real", "12345"}}, {{"log", "t.real"}}},
      {"id to escape", "q\"\\\x01\xC3\xA9", {{"log", "ab"}}, {}},
      {"id of invalid UTF-8", "bad\xFF", {{"log", ""}}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [suffix, content] : c.files)
      write_file(dir.file(c.id + "." + suffix), content);
    // Link targets are relative and resolve inside the directory: "missing" never exists, while
    // "t.real" is written by the case.
    for (const auto& [suffix, target] : c.links)
      ASSERT_EQ(::symlink(target.c_str(), dir.file(c.id + "." + suffix).c_str()), 0) << c.what;
    auto answer = task_status(dir.path(), c.id);
    ASSERT_TRUE(answer) << c.what;
    std::string text;
    append_status_text(text, read_task_status(dir.path(), c.id));
    EXPECT_EQ(text, json::dump(*answer)) << c.what;
  }
  // One case with a fixed answer: a dangling meta link counts as no metadata, so a task with a log
  // reads as vanished.
  TempDir dir;
  write_file(dir.file("t.log"), "abc");
  ASSERT_EQ(::symlink("missing", dir.file("t.meta").c_str()), 0);
  EXPECT_EQ(
      json::dump(*task_status(dir.path(), "t")),
      R"({"code":null,"endedAt":null,"id":"t","logBytes":3,"signal":null,"state":"vanished"})");
}

// A listed task read relative to the directory, with what the listing saw,
// answers what its paths answer, also when its records changed after the
// listing: a record that appeared is found, one that went is missing.
TEST(TaskStatus, ListedTasksAnswerAsTheirPathsDo) {
  // list_tasks walks an open directory and records, for each id, whether its exit and expired
  // records were seen at that moment. A status read through that descriptor with those flags must
  // answer what a fresh read by path answers, even when records appeared, vanished, became a
  // dangling link or a FIFO, or the log grew after the listing.
  const std::string exit_code = R"({"code":3,"signal":null,"endedAt":9})";
  using Change = std::function<void(const TempDir&)>;
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // suffix -> content
    Change after;                              // applied once listed
  } cases[] = {
      {"exited", {{"log", "ab"}, {"exit", exit_code}}, nullptr},
      {"expired", {{"log", ""}, {"exit", exit_code}, {"expired", "true\n"}}, nullptr},
      {"broken exit", {{"log", "y"}, {"exit", "{"}}, nullptr},
      {"no records", {{"log", "abc"}}, nullptr},
      {"exit appears",
       {{"log", "abc"}},
       [&](const TempDir& d) { write_file(d.file("t.exit"), exit_code); }},
      {"exit and expired appear",
       {{"log", "abc"}},
       [&](const TempDir& d) {
         write_file(d.file("t.expired"), "true\n");
         write_file(d.file("t.exit"), exit_code);
       }},
      {"exit goes",
       {{"log", "abc"}, {"exit", exit_code}},
       [](const TempDir& d) { std::filesystem::remove(d.file("t.exit")); }},
      {"exit becomes a dangling link",
       {{"log", "abc"}, {"exit", exit_code}},
       [](const TempDir& d) {
         std::filesystem::remove(d.file("t.exit"));
         // ASSERT_* inside a void lambda returns only from the lambda on failure; the failure is
         // still recorded for the test.
         ASSERT_EQ(::symlink("missing", d.file("t.exit").c_str()), 0);
       }},
      {"exit becomes a FIFO",
       {{"log", "abc"}, {"exit", exit_code}},
       [](const TempDir& d) {
         std::filesystem::remove(d.file("t.exit"));
         ASSERT_EQ(::mkfifo(d.file("t.exit").c_str(), 0600), 0);
       }},
      {"log grows",
       {{"log", "a"}, {"exit", exit_code}},
       [](const TempDir& d) { write_file(d.file("t.log"), "abcdef"); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [suffix, content] : c.files) write_file(dir.file("t." + suffix), content);
    auto tasks = TasksDir::open(dir.path());
    ASSERT_TRUE(tasks) << c.what;
    auto listing = list_tasks(*tasks);
    ASSERT_TRUE(listing) << c.what;
    ASSERT_EQ(listing->ids, std::vector<std::string>{"t"}) << c.what;
    ASSERT_EQ(listing->seen.size(), 1u) << c.what;
    // The flags mirror which records existed when the listing was taken, before any change is
    // applied.
    EXPECT_EQ(listing->seen[0].exit, c.files.contains("exit")) << c.what;
    EXPECT_EQ(listing->seen[0].expired, c.files.contains("expired")) << c.what;
    if (c.after) c.after(dir);
    std::string listed, fresh;
    // The listed read uses the listing's flags and the directory descriptor; the fresh read uses
    // paths only.
    append_status_text(listed, read_task_status(*tasks, "t", listing->seen[0]));
    append_status_text(fresh, read_task_status(dir.path(), "t"));
    EXPECT_EQ(listed, fresh) << c.what;
    // The path-based text must also equal the dumped value, tying all three forms together.
    EXPECT_EQ(fresh, json::dump(task_status(dir.path(), "t").value())) << c.what;
  }
}

TEST(TaskStatus, ListingSeesRecordsOfListedIdsOnly) {
  TempDir dir;
  // Ids come only from ".log" entries: "a", "b", and "a.exit" from "a.exit.log". "c.exit" has no
  // log, so c is neither listed nor seen. The file "a.exit" counts as a's exit record, while id
  // "a.exit" would need "a.exit.exit", so both of its flags are false.
  for (const char* name : {"a.log", "a.exit", "b.log", "b.expired", "c.exit", "a.exit.log"})
    write_file(dir.file(name), "");
  auto tasks = TasksDir::open(dir.path()).value();
  auto listing = list_tasks(tasks).value();
  EXPECT_EQ(listing.ids, (std::vector<std::string>{"a", "a.exit", "b"}));
  ASSERT_EQ(listing.seen.size(), 3u);
  EXPECT_TRUE(listing.seen[0].exit && !listing.seen[0].expired);
  EXPECT_TRUE(!listing.seen[1].exit && !listing.seen[1].expired);
  EXPECT_TRUE(!listing.seen[2].exit && listing.seen[2].expired);
  // Listed again from the same descriptor, the walk starts over.
  EXPECT_EQ(list_tasks(tasks).value().ids, listing.ids);
  // Opening a missing directory fails with the OS error rather than giving an empty listing.
  EXPECT_EQ(outcome(TasksDir::open(dir.file("missing"))), "No such file or directory (os error 2)");
}

TEST(TaskStatus, InvalidIdIsTheIdError) {
  TempDir dir;
  // task_status answers every id that validate_task_id refuses with the id error rather than a
  // status.
  for (std::string id : {""s, "."s, ".."s, "a/b"s, std::string(201, 'x')})
    EXPECT_EQ(outcome(task_status(dir.path(), id)),
              "id must be a nonempty filename of at most 200 bytes")
        << id;
}

TEST(StopRecord, WrittenOnceExactly) {
  TempDir dir;
  ASSERT_TRUE(write_stop_record(dir.path(), "t", 2000, true));
  // The stop record uses snake_case keys and ends with a newline.
  const std::string first = "{\"grace_ms\":2000,\"expired\":true}\n";
  EXPECT_EQ(read_file(dir.file("t.stop")), first);

  // A later stop keeps the first record.
  ASSERT_TRUE(write_stop_record(dir.path(), "t", 5, false));
  EXPECT_EQ(read_file(dir.file("t.stop")), first);

  auto back = read_stop_record(first);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(back->grace_ms, 2000u);
  EXPECT_TRUE(back->expired);
  // A repeated key is refused when the record is read, as it is for the other records.
  EXPECT_EQ(outcome(read_stop_record(R"({"grace_ms":1,"expired":false,"grace_ms":2})")),
            "duplicate field `grace_ms`");
}

TEST(StopRecord, OfConcurrentStopsTheFirstStaysAndAllSucceed) {
  TempDir dir;
  constexpr int kThreads = 16;
  // Each thread arrives and waits, so no thread writes until all 16 have started, which makes the
  // writes race.
  std::latch start(kThreads);
  std::vector<std::string> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // 100 + i gives each writer its own grace value, so the kept record shows which single write
      // won.
      outcomes[i] = outcome(write_stop_record(dir.path(), "t", 100 + i, false));
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(outcomes[i], "ok") << i;
  auto record = read_task_stop(dir.path(), "t");
  ASSERT_TRUE(record) << record.error().render();
  EXPECT_GE(record->grace_ms, 100u);
  EXPECT_LT(record->grace_ms, 100u + kThreads);
  // Only t.stop is left: the writers that lost leave no other entries in the directory.
  EXPECT_EQ(dir.names(), std::set<std::string>{"t.stop"});
}

// What a task may leave at a record's name instead of the record.
enum class Plant { Fifo, LinkToDevZero, Directory, Oversized };

// Puts `plant` at `path`; an oversized file is `valid` padded with blanks to
// one byte past `limit`, so only the bound refuses it.
void plant(Plant kind, const std::string& path, const std::string& valid, std::size_t limit) {
  switch (kind) {
    case Plant::Fifo:
      // Each failure throws, so a case never runs against a directory that lacks the planted
      // entry.
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
      return;
    case Plant::LinkToDevZero:
      if (::symlink("/dev/zero", path.c_str()) != 0) throw std::runtime_error("symlink " + path);
      return;
    case Plant::Directory:
      if (::mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + path);
      return;
    case Plant::Oversized:
      // The file is exactly limit + 1 bytes, e.g. a 5-byte "true\n" with limit L gets L - 4
      // blanks; `valid` must be no longer than limit + 1 bytes.
      write_file(path, valid + std::string(limit + 1 - valid.size(), ' '));
      return;
  }
}

const char* plant_name(Plant kind) {
  switch (kind) {
    case Plant::Fifo: return "fifo";
    case Plant::LinkToDevZero: return "link to /dev/zero";
    case Plant::Directory: return "directory";
    case Plant::Oversized: return "oversized";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

TEST(TaskStatus, PlantedRecordsReadAsInvalid) {
  // Each record of a running task is replaced in turn by each plant. A planted meta, pgid or exit
  // reads as invalid and the status becomes unknown; a planted expired record only drops the
  // expired key, so the task still reads as running.
  Child child({"sleep", "60"}, /*own_group=*/true);
  const std::string meta = encode_metadata(live_metadata("t", child.pid()));
  const std::string pgid = std::to_string(child.pid()) + "\n";
  const std::string exit = R"({"code":0,"signal":null,"endedAt":5})";
  const std::string status_of =
      R"({"code":null,"endedAt":null,"id":"t","logBytes":3,"signal":null,)";
  const std::string running = status_of + R"("state":"running"})";
  const std::string unknown = status_of + R"("state":"unknown"})";
  struct Case {
    std::string suffix;
    std::string valid;  // the record the plant takes the place of
    std::string expected;
  } cases[] = {
      {"meta", meta, unknown},
      {"pgid", pgid, unknown},
      {"exit", exit, unknown},
      {"expired", "true\n", running},
  };
  for (const auto& c : cases) {
    for (Plant kind : {Plant::Fifo, Plant::LinkToDevZero, Plant::Directory, Plant::Oversized}) {
      TempDir dir;
      // Starts from a running task's files and removes the record about to be planted; for exit
      // and expired the erase finds nothing, as they are not in the map.
      std::map<std::string, std::string> files = {{"log", "abc"}, {"meta", meta}, {"pgid", pgid}};
      files.erase(c.suffix);
      for (const auto& [suffix, content] : files) write_file(dir.file("t." + suffix), content);
      plant(kind, dir.file("t." + c.suffix), c.valid, files::kMaxRecordBytes);
      auto answer = task_status(dir.path(), "t");
      ASSERT_TRUE(answer) << c.suffix << " " << plant_name(kind);
      EXPECT_EQ(json::dump(*answer), c.expected) << c.suffix << " " << plant_name(kind);
      std::string text;
      append_status_text(text, read_task_status(dir.path(), "t"));
      EXPECT_EQ(text, c.expected) << c.suffix << " " << plant_name(kind);
    }
  }
}

// Each reader reports a planted entry with the same messages: "<path> is not a regular file" for a
// FIFO, a link or a directory, and "<path> holds more than N bytes" for a file one byte over its
// bound. The request record has its own, larger bound.
TEST(TaskRecords, PlantedFilesAreTheReadersErrors) {
  const std::string request =
      R"({"command":"true","cwd":"/","max_lifetime_secs":1,"stderr":"merge","ring_session":null})";
  const std::string meta =
      R"({"id":"t","pid":42,"pgid":42,"startTime":1,"bootId":"b","startedAt":2,"maxLifetimeSecs":3})";
  struct Case {
    std::string suffix;
    std::string valid;
    std::size_t limit;
    std::function<std::string(const std::string& dir)> read;
  } cases[] = {
      {"meta", meta, files::kMaxRecordBytes,
       [](const std::string& dir) { return outcome(read_task_metadata(dir, "t")); }},
      {"stop", encode_stop_record({5, false}), files::kMaxRecordBytes,
       [](const std::string& dir) { return outcome(read_task_stop(dir, "t")); }},
      {"launch-error", "reason", files::kMaxRecordBytes,
       [](const std::string& dir) { return outcome(read_launch_error(dir, "t")); }},
      {"request", request, kMaxRequestRecordBytes,
       [](const std::string& dir) { return outcome(read_task_request(dir, "t")); }},
  };
  for (const auto& c : cases) {
    for (Plant kind : {Plant::Fifo, Plant::LinkToDevZero, Plant::Directory, Plant::Oversized}) {
      TempDir dir;
      // Written for every case so that the planted record is the only thing wrong.
      write_file(dir.file("t.pgid"), "42\n");
      const std::string path = dir.file("t." + c.suffix);
      // For a bound above kMaxRecordBytes, truncate gives the file a size of limit + 1 without
      // writing that many bytes; the reader refuses by size, so the zero-filled rest is never
      // parsed.
      if (kind == Plant::Oversized && c.limit > files::kMaxRecordBytes) {
        // A sparse file: the size is what counts.
        write_file(path, c.valid);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.limit + 1)), 0);
      } else {
        plant(kind, path, c.valid, c.limit);
      }
      const std::string expected =
          kind == Plant::Oversized ? path + " holds more than " + std::to_string(c.limit) + " bytes"
                                   : path + " is not a regular file";
      EXPECT_EQ(c.read(dir.path()), expected) << c.suffix << " " << plant_name(kind);
    }
  }
}

TEST(TaskRecords, ReadersTakeWhatTheWritersWrite) {
  TempDir dir;
  // Every byte escaped: the record is far past the small records' bound.
  RequestRecord big{.command = std::string(256 * 1024, '\x01'),
                    .cwd = "/",
                    .max_lifetime_secs = 1,
                    .stderr_mode = wire::StderrMode::Separate,
                    .ring_session = std::nullopt};
  ASSERT_TRUE(write_request_record(dir.file("t.request"), big));
  auto request = read_task_request(dir.path(), "t");
  ASSERT_TRUE(request) << request.error().render();
  EXPECT_EQ(request->command, big.command);
  EXPECT_EQ(request->stderr_mode, wire::StderrMode::Separate);

  ASSERT_TRUE(write_stop_record(dir.path(), "t", 250, true));
  auto stop = read_task_stop(dir.path(), "t");
  ASSERT_TRUE(stop) << stop.error().render();
  EXPECT_EQ(stop->grace_ms, 250u);
  EXPECT_TRUE(stop->expired);

  write_file(dir.file("t.launch-error"), "cannot enter the working directory");
  auto reason = read_launch_error(dir.path(), "t");
  ASSERT_TRUE(reason) << reason.error().render();
  EXPECT_EQ(*reason, "cannot enter the working directory");
  // Reading a launch error for an id with no record gives the OS error for the missing file.
  EXPECT_EQ(outcome(read_launch_error(dir.path(), "u")), "No such file or directory (os error 2)");
}

TEST(RequestRecord, RoundTripsWithExactBytes) {
  TempDir dir;
  const std::string path = dir.file("t.request");
  RequestRecord record{.command = "echo hi",
                       .cwd = "/tmp",
                       .max_lifetime_secs = 7200,
                       .stderr_mode = wire::StderrMode::Merge,
                       .ring_session = std::nullopt};
  ASSERT_TRUE(write_request_record(path, record));
  const std::string bytes = read_file(path);
  // Keys are snake_case in a fixed order, stderr is written as "merge", an absent ring session is
  // null, and a newline ends the record.
  EXPECT_EQ(
      bytes,
      "{\"command\":\"echo hi\",\"cwd\":\"/tmp\",\"max_lifetime_secs\":7200,\"stderr\":\"merge\","
      "\"ring_session\":null}\n");
  auto back = read_request_record(bytes);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(back->command, "echo hi");
  EXPECT_EQ(back->cwd, "/tmp");
  EXPECT_EQ(back->max_lifetime_secs, 7200u);
  EXPECT_EQ(back->stderr_mode, wire::StderrMode::Merge);
  EXPECT_FALSE(back->ring_session);

  // A quote and a newline in the command must be escaped and read back, and a lifetime of 0 and a
  // set ring session must survive the round trip.
  RequestRecord other{.command = "a\"b\n",
                      .cwd = "/\xC3\xA9",
                      .max_lifetime_secs = 0,
                      .stderr_mode = wire::StderrMode::Separate,
                      .ring_session = "ring_1"};
  ASSERT_TRUE(write_request_record(path, other));
  back = read_request_record(read_file(path));
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(back->command, other.command);
  EXPECT_EQ(back->cwd, other.cwd);
  EXPECT_EQ(back->stderr_mode, wire::StderrMode::Separate);
  EXPECT_EQ(back->ring_session, "ring_1");
}

TEST(RequestRecord, CwdWithInvalidUtf8IsRefusedAndNothingWritten) {
  TempDir dir;
  const std::string path = dir.file("t.request");
  RequestRecord record{.command = "true",
                       .cwd = "/tmp/\xFF",
                       .max_lifetime_secs = 1,
                       .stderr_mode = wire::StderrMode::Merge,
                       .ring_session = std::nullopt};
  EXPECT_EQ(outcome(write_request_record(path, record)), "path contains invalid UTF-8 characters");
  // The whole directory is checked, so neither the record nor any other file may be left behind
  // after the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace radu::task

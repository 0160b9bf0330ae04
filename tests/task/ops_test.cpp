// The read-only task operations as the daemon runs them: long status and
// list answers streamed in pieces, the bound on their pool jobs, and what a
// log request reads.
#include "task/ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include "base/json_write.hpp"
#include "rt/runtime.hpp"
#include "task/records.hpp"

namespace radu::task {
namespace {

namespace asio = boost::asio;
using test_support::TempDir;
using test_support::write_file;

// Tasks "t0".."t<n-1>" in turn exited, exited and expired, with a log and
// no records, and with a broken exit record; every fifth id names nothing.
std::vector<std::string> make_tasks(const TempDir& dir, std::size_t n) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "t" + std::to_string(i);
    ids.push_back(id);
    switch (i % 5) {
      case 0:
        write_file(dir.file(id + ".log"), "out");
        write_file(dir.file(id + ".exit"), R"({"code":0,"signal":null,"endedAt":5})");
        break;
      case 1:
        write_file(dir.file(id + ".log"), "");
        write_file(dir.file(id + ".exit"),
                   R"({"code":null,"signal":"KILL","endedAt":7,"rawCode":9})");
        write_file(dir.file(id + ".expired"), "true\n");
        break;
      case 2: write_file(dir.file(id + ".log"), std::string(i, 'x')); break;
      case 3:
        write_file(dir.file(id + ".log"), "y");
        write_file(dir.file(id + ".exit"), "{");
        break;
      default: break;
    }
  }
  return ids;
}

std::shared_ptr<const Context> context_of(const TempDir& dir) {
  auto setup = std::make_shared<Context>();
  setup->tasks_dir = dir.path();
  return setup;
}

// The answer's text and how many pieces it came in (0 for a value).
struct Text {
  std::string text;
  std::size_t pieces = 0;
};

asio::awaitable<Result<Text>> text_of(asio::awaitable<Result<Answer>> op) {
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Text out;
  if (auto* value = std::get_if<0>(&*answer)) {
    out.text = json::dump(*value);
    co_return out;
  }
  while (co_await std::get<1>(*answer)->next(out.text)) ++out.pieces;
  co_return out;
}

// A log is read only when it is a regular file at its own name: whatever a
// task planted there instead is refused without waiting for a writer.
TEST(LogAnswer, OnlyARegularFileIsRead) {
  TempDir dir;
  write_file(dir.file("plain.log"), "hello");
  ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("dir.log").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("plain.log").c_str(), dir.file("link.log").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.log").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("fifo.log").c_str(), dir.file("fifo-link.log").c_str()), 0);
  struct Case {
    std::string id, expected;
  } cases[] = {
      {"plain", R"({"eof":true,"nextOffset":5,"text":"aGVsbG8="})"},
      {"fifo", dir.file("fifo.log") + " is not a regular file"},
      {"dir", dir.file("dir.log") + " is not a regular file"},
      {"link", dir.file("link.log") + " is not a regular file"},
      {"zero", dir.file("zero.log") + " is not a regular file"},
      {"fifo-link", dir.file("fifo-link.log") + " is not a regular file"},
      {"missing", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto answer = log_op(dir.path(), c.id, 0, 1024);
    EXPECT_EQ(answer ? json::dump(*answer) : answer.error().render(), c.expected) << c.id;
  }
}

TEST(StatusAnswer, LongOneIsStreamedAsTheDumpedValue) {
  TempDir dir;
  std::vector<std::string> ids = make_tasks(dir, 2 * kStatusBatch + 500);
  ids.push_back("t3");  // repeated ids are answered again
  auto runtime = rt::Runtime::create().value();
  auto got = runtime.run(text_of(run_status(wire::StatusIds(ids), context_of(dir))));
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(got->text, json::dump(status_op(dir.path(), ids).value()));
  EXPECT_GE(got->pieces, 3u);
}

TEST(StatusAnswer, FewIdsAreOneValueAndMoreAStream) {
  TempDir dir;
  std::vector<std::string> ids = make_tasks(dir, kInlineStatusIds + 1);
  auto runtime = rt::Runtime::create().value();
  for (std::size_t n : {std::size_t{0}, kInlineStatusIds, kInlineStatusIds + 1}) {
    std::vector<std::string> some(ids.begin(), ids.begin() + static_cast<long>(n));
    auto got = runtime.run(text_of(run_status(wire::StatusIds(some), context_of(dir))));
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_EQ(got->text, json::dump(status_op(dir.path(), some).value())) << n;
    EXPECT_EQ(got->pieces > 0, n > kInlineStatusIds) << n;
  }
}

// Every form of a status answer is the same text: written at once for a few
// ids, read back as a value (as the daemon's other paths answer it), and
// streamed in pieces for many; a signal answers one task's status as the
// same object.
TEST(StatusAnswer, EveryFormIsTheSameText) {
  TempDir dir;
  make_tasks(dir, 3);
  const std::string t0 = R"({"code":0,"endedAt":5,"id":"t0","logBytes":3,"signal":null,)"
                         R"("state":"exited"})";
  const std::string t1 = R"({"code":null,"endedAt":7,"expired":true,"id":"t1","logBytes":0,)"
                         R"("rawCode":9,"signal":"KILL","state":"exited"})";
  const std::string t2 = R"({"code":null,"endedAt":null,"id":"t2","logBytes":2,"signal":null,)"
                         R"("state":"vanished"})";
  const std::string three = t0 + "," + t1 + "," + t2;
  auto runtime = rt::Runtime::create().value();

  const std::vector<std::string> few = {"t0", "t1", "t2"};
  EXPECT_EQ(status_text(dir.path(), wire::StatusIds(few)).value(), "[" + three + "]");
  EXPECT_EQ(json::dump(status_op(dir.path(), few).value()), "[" + three + "]");
  auto value = runtime.run(text_of(run_status(wire::StatusIds(few), context_of(dir))));
  ASSERT_TRUE(value) << value.error().render();
  EXPECT_EQ(value->pieces, 0u);
  EXPECT_EQ(value->text, "[" + three + "]");

  std::vector<std::string> many;
  for (int i = 0; i < 3; ++i) many.insert(many.end(), few.begin(), few.end());
  ASSERT_GT(many.size(), kInlineStatusIds);
  auto streamed = runtime.run(text_of(run_status(wire::StatusIds(many), context_of(dir))));
  ASSERT_TRUE(streamed) << streamed.error().render();
  EXPECT_GT(streamed->pieces, 0u);
  EXPECT_EQ(streamed->text, "[" + three + "," + three + "," + three + "]");
  auto listed = runtime.run(text_of(run_task(wire::Task(wire::task::List{}), context_of(dir))));
  ASSERT_TRUE(listed) << listed.error().render();
  EXPECT_EQ(listed->text, "[" + three + "]");

  auto signalled = signal_begin(dir.path(), "t1", 0);
  ASSERT_TRUE(signalled && *signalled);
  EXPECT_EQ(json::dump(**signalled), t1);
}

TEST(StatusAnswer, AnInvalidIdAnywhereFailsBeforeAnyText) {
  TempDir dir;
  std::vector<std::string> ids = make_tasks(dir, 3 * kStatusBatch);
  auto runtime = rt::Runtime::create().value();
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string(201, 'x')}) {
    std::vector<std::string> with_bad = ids;
    with_bad.push_back(bad);
    auto got = runtime.run(text_of(run_status(wire::StatusIds(with_bad), context_of(dir))));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().render(), "id must be a nonempty filename of at most 200 bytes");
  }
}

TEST(ListAnswer, IsTheStatusOfEveryListedTask) {
  TempDir dir;
  make_tasks(dir, kStatusBatch + 300);
  auto runtime = rt::Runtime::create().value();
  auto got = runtime.run(text_of(run_task(wire::Task(wire::task::List{}), context_of(dir))));
  ASSERT_TRUE(got) << got.error().render();
  auto listed = list_task_ids(dir.path()).value();
  EXPECT_EQ(got->text, json::dump(status_op(dir.path(), listed).value()));
  EXPECT_GE(got->pieces, 2u);

  TempDir empty;
  auto none = runtime.run(text_of(run_task(wire::Task(wire::task::List{}), context_of(empty))));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "[]");

  auto setup = std::make_shared<Context>();
  setup->tasks_dir = dir.file("missing");
  auto failed = runtime.run(text_of(run_task(wire::Task(wire::task::List{}), setup)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(), "No such file or directory (os error 2)");
}

TEST(StatusAnswer, LongOneOfAMissingDirectoryAnswersEveryIdUnknown) {
  TempDir dir;
  std::vector<std::string> ids = make_tasks(dir, kInlineStatusIds + 1);
  auto setup = std::make_shared<Context>();
  setup->tasks_dir = dir.file("missing");
  auto runtime = rt::Runtime::create().value();
  auto got = runtime.run(text_of(run_status(wire::StatusIds(ids), setup)));
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(got->text, json::dump(status_op(setup->tasks_dir, ids).value()));
  EXPECT_EQ(got->text.find("\"state\":\"exited\""), std::string::npos);
}

struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
};

asio::awaitable<void> one_job(std::shared_ptr<Concurrency> c) {
  auto job = [c] {
    int mine = ++c->now;
    int seen = c->most.load();
    while (mine > seen && !c->most.compare_exchange_weak(seen, mine)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --c->now;
    return 0;
  };
  co_await run_request_job(std::move(job));
}

asio::awaitable<void> many_jobs(std::shared_ptr<Concurrency> c, std::size_t n) {
  if (n == 1) co_return co_await one_job(c);
  using namespace asio::experimental::awaitable_operators;
  co_await (many_jobs(c, n / 2) && many_jobs(c, n - n / 2));
}

TEST(RequestJobs, NoMoreRunAtOnceThanTheBound) {
  auto c = std::make_shared<Concurrency>();
  {
    auto runtime = rt::Runtime::create().value();
    runtime.run(many_jobs(c, 4 * kRequestJobs));
    // A job's permit is given back when its pool thread destroys the job,
    // which may come after the job's answer has reached the coroutine;
    // ending the runtime waits for every pool thread, so every permit is
    // back once it is gone.
  }
  EXPECT_EQ(c->most.load(), static_cast<int>(kRequestJobs));
  EXPECT_EQ(request_jobs().available(), kRequestJobs);
}

// The most threads the pool had, as seen from inside the jobs.
struct ThreadsSeen {
  std::atomic<std::size_t> most{0};
  void note(std::size_t threads) {
    std::size_t seen = most.load();
    while (threads > seen && !most.compare_exchange_weak(seen, threads)) {
    }
  }
};

// One client: `requests` request jobs one after the other, each asked for as
// the previous one's answer comes back.
asio::awaitable<void> client(std::shared_ptr<ThreadsSeen> seen, int requests) {
  rt::BlockingPool* pool = &rt::blocking_pool(co_await asio::this_coro::executor);
  for (int i = 0; i < requests; ++i) {
    auto job = [seen, pool] {
      seen->note(pool->stats().threads);
      return 0;
    };
    co_await run_request_job(std::move(job));
  }
}

asio::awaitable<void> clients(std::shared_ptr<ThreadsSeen> seen, std::size_t n, int requests) {
  if (n == 1) co_return co_await client(seen, requests);
  using namespace asio::experimental::awaitable_operators;
  co_await (clients(seen, n / 2, requests) && clients(seen, n - n / 2, requests));
}

// Many clients wait for the permits instead of growing the pool: a permit
// comes back only once its job's thread is free for the next job.
TEST(RequestJobs, ManyClientsQueueInsteadOfGrowingThePool) {
  auto seen = std::make_shared<ThreadsSeen>();
  {
    auto runtime = rt::Runtime::create().value();
    runtime.run(clients(seen, 64, 50));
    EXPECT_LE(runtime.blocking_pool().stats().threads, kRequestJobs);
    EXPECT_EQ(runtime.blocking_pool().stats().submitted, 64u * 50u);
  }
  EXPECT_GE(seen->most.load(), 1u);
  EXPECT_LE(seen->most.load(), kRequestJobs);
  // Every permit is back once the runtime (and its pool threads) is gone.
  EXPECT_EQ(request_jobs().available(), kRequestJobs);
}

}  // namespace
}  // namespace radu::task

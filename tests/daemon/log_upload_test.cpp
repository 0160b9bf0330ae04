// The door log upload: the request of a piece and of a final marker, how the
// door's answers are sorted, the retries with their doubling pauses, the
// shipping window, and the no-progress limit on a connection that hangs.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_door.hpp"
#include "support/temp_dir.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "daemon/log_upload.hpp"
#include "net/http_client.hpp"
#include "rt/runtime.hpp"

namespace radu::daemon {
namespace {

using fakes::FakeDoor;
using fakes::ReceivedRequest;
using fakes::Reply;
using std::chrono::milliseconds;
using test_support::TempDir;

// Stream used by every upload and by the fake door's lookups. Its slash appears unchanged in the
// request path.
constexpr std::string_view kStream = "inst-1/task-1";

// Per-test fixture holding a temporary directory for the error file, a fake door, a manual clock
// at 1'000'000 ms, short shipping timings and a client built from ship_client_settings. Members
// initialise in declaration order, so runtime exists before client takes its executor.
struct UploadEnv {
  TempDir dir;
  FakeDoor door;
  ManualClock clock{1'000'000};
  task::ShipTiming timing;
  rt::Runtime runtime = rt::Runtime::create().value();
  std::shared_ptr<net::HttpClient> client =
      net::make_client(runtime.executor(), ship_client_settings()).value();

  // Pauses are cut to tens of milliseconds so that retry tests finish fast, and
  // allow_loopback_http keeps plain-http loopback origins from being refused.
  UploadEnv() {
    timing.poll_pause = milliseconds(20);
    timing.first_retry_pause = milliseconds(10);
    timing.retry_pause_cap = milliseconds(40);
    timing.allow_loopback_http = true;
    // A connection that moves no byte for 300 ms is treated as giving no answer.
    timing.no_progress = milliseconds(300);
    // Window decisions read this manual clock, which tests move only by calling advance.
    timing.clock = &clock;
  }

  // Builds an upload named t1, which also names the error file t1.ship-error, for the output
  // stream. A PiecePlace gives a numbered piece, and nullopt gives the final marker. end_ms, when
  // set, is the task's end, from which the shipping window is measured.
  ShipUpload upload(std::optional<PiecePlace> piece, std::string body,
                    std::optional<std::uint64_t> end_ms = std::nullopt) const {
    return ShipUpload{{door.origin(), door.token(), std::string(kStream), {}},
                      timing,
                      dir.path(),
                      "t1",
                      "output",
                      piece,
                      std::move(body),
                      end_ms};
  }
  // Runs ship_put_piece to completion on the runtime. The test blocks until the outcome is
  // Delivered, StreamStopped or Halted.
  UploadOutcome put(ShipUpload upload) {
    return runtime.run(ship_put_piece(client, std::move(upload)));
  }
  // The error file's contents, or an empty string when no line was ever written.
  std::string errors() const {
    auto bytes = files::read_all(dir / "t1.ship-error");
    return bytes ? *bytes : "";
  }
};

TEST(LogUpload, PieceRequestCarriesTheOffsetAndTheBytes) {
  UploadEnv env;
  EXPECT_EQ(env.put(env.upload(PiecePlace{7, 123}, "abc\n")), UploadOutcome::Delivered);
  const auto received = env.door.received();
  ASSERT_EQ(received.size(), 1u);
  const ReceivedRequest& r = received[0];
  EXPECT_EQ(r.method, "PUT");
  // Sequence 7 is the last path segment, while the byte offset 123 travels only in the
  // x-tandor-offset header.
  EXPECT_EQ(r.target, "/v1/logs/inst-1/task-1/output/7");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + env.door.token());
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("x-tandor-offset"), "123");
  EXPECT_EQ(r.body, "abc\n");
  EXPECT_EQ(env.door.log_bytes(kStream, "output"), "");  // seq 7 alone is no stream from 0
  EXPECT_EQ(env.door.log_piece_count(kStream, "output"), 1u);
  EXPECT_EQ(env.errors(), "");
}

TEST(LogUpload, FinalMarkerIsJsonWithoutAnOffset) {
  UploadEnv env;
  const std::string marker = R"({"chunks":3,"exitCode":0,"size":2621440})";
  // nullopt selects the final marker. end_ms 1 lies long before the clock, but a first success
  // never consults the window.
  EXPECT_EQ(env.put(env.upload(std::nullopt, marker, 1)), UploadOutcome::Delivered);
  const auto received = env.door.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/v1/logs/inst-1/task-1/output/final");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].header("x-tandor-offset"), std::nullopt);
  EXPECT_EQ(received[0].body, marker);
}

// One door status and what the upload must make of it.
struct AnswerCase {
  unsigned status;
  UploadOutcome outcome;
  const char* message;  // the line in <id>.ship-error, "" for none
};

// Only 200 and 201 deliver. Other 2xx codes, 3xx and 404 stop only this stream, 409 reports
// conflicting bytes, and 401 or 403 halt the task's shipping. Each case that does not deliver
// writes exactly one line.
const AnswerCase kAnswers[] = {
    {200, UploadOutcome::Delivered, ""},
    {201, UploadOutcome::Delivered, ""},
    {204, UploadOutcome::StreamStopped, "output: the door answered 204\n"},
    {202, UploadOutcome::StreamStopped, "output: the door answered 202\n"},
    {404, UploadOutcome::StreamStopped, "output: the door answered 404\n"},
    {302, UploadOutcome::StreamStopped, "output: the door answered 302\n"},
    {409, UploadOutcome::StreamStopped, "output: the door holds this seq with different bytes\n"},
    {401, UploadOutcome::Halted,
     "output: the door refused the capability (401); shipping stopped\n"},
    {403, UploadOutcome::Halted,
     "output: the door refused the capability (403); shipping stopped\n"},
};

TEST(LogUpload, AnswersAreSorted) {
  for (const AnswerCase& c : kAnswers) {
    SCOPED_TRACE(c.status);
    UploadEnv env;
    env.door.push_reply(Reply::answer(c.status));
    EXPECT_EQ(env.put(env.upload(PiecePlace{0, 0}, "x")), c.outcome);
    EXPECT_EQ(env.door.received().size(), 1u);  // none of these is retried
    EXPECT_EQ(env.errors(), c.message);
  }
}

// Two failing uploads produce both lines in order, so the file is appended to, not rewritten, and
// its permission bits must be 0600.
TEST(LogUpload, ErrorFileIsAppendedWithMode0600) {
  UploadEnv env;
  env.door.push_replies({Reply::answer(409), Reply::answer(204)});
  env.put(env.upload(PiecePlace{0, 0}, "x"));
  env.put(env.upload(PiecePlace{1, 1}, "y"));
  EXPECT_EQ(env.errors(),
            "output: the door holds this seq with different bytes\n"
            "output: the door answered 204\n");
  struct stat st;
  ASSERT_EQ(::stat((env.dir / "t1.ship-error").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Retryable answers (408, 429, 5xx) are sent again with the same request.
TEST(LogUpload, RetryableAnswersAreSentAgainUnchanged) {
  UploadEnv env;
  env.door.push_replies({Reply::answer(503), Reply::answer(429), Reply::answer(408),
                         Reply::answer(500), Reply::answer(599)});
  // Five retryable replies are queued ahead of the door's normal answer, which makes six requests
  // in all. 500 and 599 test both ends of the 5xx range.
  EXPECT_EQ(env.put(env.upload(PiecePlace{4, 40}, "piece")), UploadOutcome::Delivered);
  const auto received = env.door.received();
  ASSERT_EQ(received.size(), 6u);
  for (const ReceivedRequest& r : received) {
    EXPECT_EQ(r.target, "/v1/logs/inst-1/task-1/output/4");
    EXPECT_EQ(r.header("x-tandor-offset"), "40");
    EXPECT_EQ(r.body, "piece");
  }
  EXPECT_EQ(env.errors(), "");
  // Six identical requests still leave a single stored piece.
  EXPECT_EQ(env.door.log_piece_count(kStream, "output"), 1u);
}

// Each gap between attempts is at least its pause: 50, 100, 200, then the
// 200 ms cap.
TEST(LogUpload, PausesDoubleUpToTheCap) {
  UploadEnv env;
  env.timing.first_retry_pause = milliseconds(50);
  env.timing.retry_pause_cap = milliseconds(200);
  // The mutex guards arrivals and failures, which are shared between the door's hook and the
  // test's read after put returns.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  int failures = 5;
  env.door.set_hook([&](const ReceivedRequest&) -> std::optional<Reply> {
    std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    // The first five requests get 503. Returning nullopt lets the door answer the sixth normally.
    if (failures-- > 0) return Reply::answer(503);
    return std::nullopt;
  });
  EXPECT_EQ(env.put(env.upload(PiecePlace{0, 0}, "x")), UploadOutcome::Delivered);
  std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), 6u);
  // Six arrivals leave five gaps. 50 doubles to 100 and then 200, and the pause stays at the 200
  // ms cap for the last two.
  const std::vector<milliseconds> pauses = {milliseconds(50), milliseconds(100), milliseconds(200),
                                            milliseconds(200), milliseconds(200)};
  for (std::size_t i = 0; i < pauses.size(); ++i)
    EXPECT_GE(arrivals[i + 1] - arrivals[i], pauses[i]) << "gap " << i;
}

// After the task's end a retryable failure gives up once the window has
// closed, and halts the task's shipping.
struct WindowCase {
  const char* what;
  std::uint64_t end_ms;  // the clock stands at 1'000'000
  bool unreachable;      // send to a port nobody listens on
  UploadOutcome outcome;
  std::size_t attempts;  // that reached the door
  const char* message;
};

// The clock stands at 1'000'000. An end 600'000 ms back gives up on the first 503, while 599'999
// ms back retries through both 503s and succeeds on the third attempt. The window's edge lies
// between the two.
const WindowCase kWindow[] = {
    {"ended long ago, 503", 1'000'000 - 600'000, false, UploadOutcome::Halted, 1,
     "output: the door answered 503 until the shipping window closed\n"},
    {"ended inside the window", 1'000'000 - 599'999, false, UploadOutcome::Delivered, 3, ""},
    {"end later than the clock", 5'000'000, false, UploadOutcome::Delivered, 3, ""},
};

TEST(LogUpload, WindowAfterTheEnd) {
  for (const WindowCase& c : kWindow) {
    SCOPED_TRACE(c.what);
    UploadEnv env;
    // Two 503s are queued, and a success follows only if the upload keeps retrying.
    env.door.push_replies({Reply::answer(503), Reply::answer(503)});
    EXPECT_EQ(env.put(env.upload(PiecePlace{0, 0}, "x", c.end_ms)), c.outcome);
    EXPECT_EQ(env.door.received().size(), c.attempts);
    EXPECT_EQ(env.errors(), c.message);
  }
}

TEST(LogUpload, WindowClosingDuringRetriesHalts) {
  UploadEnv env;
  int answered = 0;
  env.door.set_hook([&](const ReceivedRequest&) -> std::optional<Reply> {
    // The window closes while the second attempt is under way.
    if (++answered == 2) env.clock.advance(600'000);
    return Reply::answer(502);
  });
  // end_ms equals the clock's start, so the first 502 is retried. The hook moves the clock 600'000
  // ms during the second attempt, so that 502 finds the window closed and no third request is
  // made.
  EXPECT_EQ(env.put(env.upload(PiecePlace{0, 0}, "x", 1'000'000)), UploadOutcome::Halted);
  EXPECT_EQ(env.door.received().size(), 2u);
  EXPECT_EQ(env.errors(), "output: the door answered 502 until the shipping window closed\n");
}

TEST(LogUpload, UnreachableDoorAfterTheWindowNamesTheError) {
  UploadEnv env;
  ShipUpload upload = env.upload(PiecePlace{0, 0}, "x", 1);
  // Every attempt fails to connect. With end_ms 1 the window has long closed, so the first failure
  // halts.
  upload.capability.url = "http://127.0.0.1:1";  // nobody listens
  EXPECT_EQ(env.put(std::move(upload)), UploadOutcome::Halted);
  const std::string errors = env.errors();
  const std::string prefix = "output: the door was unreachable until the shipping window closed (";
  ASSERT_TRUE(errors.starts_with(prefix)) << errors;
  EXPECT_TRUE(errors.ends_with(")\n")) << errors;
  // The parentheses must hold some error text, not be empty.
  EXPECT_GT(errors.size(), prefix.size() + 2);
}

// Before the task's end nothing gives up: a door that stays away for a while
// is tried until it answers, and nothing is written.
TEST(LogUpload, BeforeTheEndRetriesWithoutLimit) {
  UploadEnv env;
  // Twelve resets precede the door's normal answer, which gives thirteen requests. With no end_ms
  // there is no window and no error line.
  std::vector<Reply> failures(12, Reply::with(Reply::Action::Reset));
  env.door.push_replies(std::move(failures));
  EXPECT_EQ(env.put(env.upload(PiecePlace{0, 0}, "x")), UploadOutcome::Delivered);
  EXPECT_EQ(env.door.received().size(), 13u);
  EXPECT_EQ(env.errors(), "");
}

// A connection that moves no byte for the no-progress limit counts as no
// answer and is retried, so a hanging door does not hold the upload for ever.
TEST(LogUpload, HangingConnectionIsRetriedAfterTheNoProgressLimit) {
  UploadEnv env;
  // The first attempt stalls until the 300 ms no-progress limit passes, and the retry then
  // receives the normal answer.
  env.door.push_reply(Reply::with(Reply::Action::Hang));
  EXPECT_EQ(env.put(env.upload(PiecePlace{2, 9}, "late")), UploadOutcome::Delivered);
  const auto received = env.door.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].body, "late");
  EXPECT_EQ(env.door.log_piece_count(kStream, "output"), 1u);
}

TEST(LogUpload, HangingConnectionAfterTheWindowIsUnreachable) {
  UploadEnv env;
  env.door.push_reply(Reply::with(Reply::Action::Hang));
  // Once the window has closed, a stalled attempt is reported as unreachable and halts instead of
  // being retried.
  EXPECT_EQ(env.put(env.upload(PiecePlace{0, 0}, "x", 1)), UploadOutcome::Halted);
  EXPECT_TRUE(env.errors().starts_with(
      "output: the door was unreachable until the shipping window closed ("))
      << env.errors();
}

TEST(LogUpload, TokenThatCannotBeAHeaderIsRetriedLikeNoAnswer) {
  UploadEnv env;
  ShipUpload upload = env.upload(PiecePlace{0, 0}, "x", 1);
  // A CR LF cannot go into a header, so the request fails before it is sent and zero requests
  // reach the door. The failure is still handled like no answer, so it halts once the window has
  // closed.
  upload.capability.token = "bad\r\ntoken";
  EXPECT_EQ(env.put(std::move(upload)), UploadOutcome::Halted);
  EXPECT_EQ(env.door.received().size(), 0u);
  EXPECT_TRUE(env.errors().starts_with(
      "output: the door was unreachable until the shipping window closed ("));
}

}  // namespace
}  // namespace radu::daemon

/*
 * Tests the handoff value and the check of a new image. format_handoff writes pid, listen, state,
 * socket, client and from as key=value pairs joined by semicolons in that fixed order.
 * parse_handoff reads them back and refuses any deviation with a message that names the field.
 * check_new_image runs on a runtime with a reaper and a version-check time limit, and it must fail
 * on a binary that never answers and kill it.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "daemon/handoff.hpp"
#include "rt/runtime.hpp"

namespace radu::daemon {
namespace {

TEST(HandoffValue, WrittenInFieldOrder) {
  // The inner braces fill listen, state and socket in that order, which gives the 7, 8 and 9 in
  // the expected text.
  HandoffValue v{4242, {7, 8, 9}, 12, "0.14.7"};
  EXPECT_EQ(format_handoff(v), "pid=4242;listen=7;state=8;socket=9;client=12;from=0.14.7");
  auto back = parse_handoff(format_handoff(v));
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->fds.listen, 7);
  EXPECT_EQ(back->fds.state, 8);
  EXPECT_EQ(back->fds.socket, 9);
  EXPECT_EQ(back->client, 12);
  EXPECT_EQ(back->from, "0.14.7");
}

TEST(HandoffValue, MalformedValuesAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "expected field pid at position 1"},
      {"pid=1", "missing field listen"},
      {"pid=1;listen=2", "missing field state"},
      {"listen=2;pid=1;state=3;socket=4;client=5;from=1", "expected field pid at position 1"},
      {"pid=x;listen=2;state=3;socket=4;client=5;from=1", "field pid is not a number"},
      {"pid=1;listen=-2;state=3;socket=4;client=5;from=1", "field listen is not a number"},
      {"pid=1;listen=2;state=3;socket=4;client=;from=1", "field client is not a number"},
      {"pid=1;listen=2;state=3;socket=4;client=5;from=", "field from is empty"},
      {"pid=1;listen=2;state=3;socket=4;client=5;from=1;extra=2",
       "unexpected text after field from"},
      {"pid=1;listen=2;state=3;sock=4;client=5;from=1", "expected field socket at position 4"},
  };
  // Parsing is strictly positional: a text that starts with listen fails as pid expected at
  // position 1, although pid appears later. A key misspelled at position 4 is reported by its
  // position, not as a missing socket.
  for (const auto& c : cases) {
    auto r = parse_handoff(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().render(), c.error) << c.text;
  }
}

TEST(NewImageCheck, HangingBinaryIsKilledAtTheLimit) {
  test_support::TempDir dir;
  const std::string script = dir / "hang", pid_file = dir / "hung.pid";
  // The script writes its own shell pid and then execs sleep, so the recorded pid is the hanging
  // process, and it never prints a version.
  std::ofstream(script) << "#!/bin/sh\necho $$ > " << pid_file << "\nexec sleep 1000\n";
  ::chmod(script.c_str(), 0755);
  auto runtime = rt::Runtime::create().value();
  rt::Reaper reaper;
  task::Timing timing;
  // With a 500 ms limit the check must give up quickly; the test waits no longer than that.
  timing.version_check_limit = std::chrono::milliseconds(500);
  auto r = runtime.run(check_new_image(script, reaper, timing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "target binary did not answer version in time");
  pid_t hung = 0;
  std::ifstream(pid_file) >> hung;
  ASSERT_GT(hung, 0);
  // Killed and collected before the check returned.
  EXPECT_NE(::kill(hung, 0), 0);
}

}  // namespace
}  // namespace radu::daemon

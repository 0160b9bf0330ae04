#include <gtest/gtest.h>

#include "daemon/handoff.hpp"

namespace radu::daemon {
namespace {

TEST(HandoffValue, WrittenInFieldOrder) {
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
      {"pid=1;listen=2;state=3;socket=4;client=5;from=1;extra=2", "unexpected text after field from"},
      {"pid=1;listen=2;state=3;sock=4;client=5;from=1", "expected field socket at position 4"},
  };
  for (const auto& c : cases) {
    auto r = parse_handoff(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().render(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace radu::daemon

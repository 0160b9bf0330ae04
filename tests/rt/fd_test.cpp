/*
 * Checks the file descriptor helpers. UniqueFd owns one descriptor, hands it on when moved and
 * closes it when its last owner goes. make_pipe, set_cloexec and set_nonblocking change descriptor
 * flags and report failures as errors.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/runtime.hpp"

namespace radu::rt {
namespace {

// F_GETFD fails on a descriptor number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(UniqueFd, ClosesOnceAndTransfersOwnership) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  // Only c held the descriptor at the end of the block, since a and b were moved from, so it is
  // closed exactly once.
  EXPECT_FALSE(is_open(raw));

  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = d.release();
  EXPECT_FALSE(d.valid());
  EXPECT_TRUE(is_open(released));
  d.reset(released);
  d.reset();
  EXPECT_FALSE(is_open(released));
}

TEST(FdFlags, CloexecAndNonblocking) {
  auto p = make_pipe();
  ASSERT_TRUE(p);
  EXPECT_TRUE(test_support::has_cloexec(p->read.get()));
  ASSERT_TRUE(set_cloexec(p->read.get(), false));
  EXPECT_FALSE(test_support::has_cloexec(p->read.get()));
  ASSERT_TRUE(set_cloexec(p->read.get(), true));
  EXPECT_TRUE(test_support::has_cloexec(p->read.get()));

  ASSERT_TRUE(set_nonblocking(p->read.get()));
  char c;
  // With nothing written, a non-blocking read fails with EAGAIN instead of waiting.
  EXPECT_EQ(::read(p->read.get(), &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_TRUE(set_nonblocking(p->read.get(), false));
  EXPECT_EQ(::fcntl(p->read.get(), F_GETFL) & O_NONBLOCK, 0);

  auto bad = set_cloexec(-1, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace radu::rt

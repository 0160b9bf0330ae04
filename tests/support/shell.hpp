// A shell command run for its standard output, for tests that check what
// they made with the system's own tools (tar, zstd, ls).
#pragma once

#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

namespace radu::test_support {

// The standard output of `sh -c command`; fails the test (without ending
// it) when the command cannot start or ends with a non-zero status.
inline std::string shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr) << command;
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

}  // namespace radu::test_support

// Every client in this test binary (attachment fetches, the tunnel's
// WebSocket) trusts the test CA; the TLS context reads it once, when it is
// first built, so it is set before any test runs.
#include <gtest/gtest.h>

#include "fakes/attachment_host.hpp"

namespace {

class TrustTestCa : public ::testing::Environment {
 public:
  void SetUp() override { radu::fakes::trust_test_ca(); }
};

[[maybe_unused]] ::testing::Environment* const kTrustTestCa =
    ::testing::AddGlobalTestEnvironment(new TrustTestCa);

}  // namespace

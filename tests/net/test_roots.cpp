// The TLS context is process-wide and built on the first https request, so the
// test CA is made a trusted root before any test of this binary runs.
#include <cstdlib>

#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"

namespace {

class TrustTestCa : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TANDOR_RADU_TEST_ROOT_CA", radu::fakes::TestCa::instance().ca_pem_path().c_str(), 1);
  }
};

[[maybe_unused]] ::testing::Environment* const kTrustTestCa =
    ::testing::AddGlobalTestEnvironment(new TrustTestCa);

}  // namespace

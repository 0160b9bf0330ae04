// Arbitrary bytes as a layer's tar stream through the archive-down check's
// reading, and the stream written from what it read through GNU tar: the
// reading must not depend on how the bytes are cut, the written stream must
// read back to the same members, and GNU tar must list the written stream
// exactly as the reading gave its members. A failed check aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/tar_listing.hpp"

namespace {

using radu::test_support::gnu_tar_listing;
using radu::test_support::listing_difference;
using radu::test_support::listing_of;
using radu::test_support::read_tar;
using radu::test_support::write_tar;

void check(bool holds, const char* what, const std::string& detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "tar_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = read_tar(bytes, bytes.size() + 1);
  const auto cut = read_tar(bytes, 1 + size % 509);
  check(whole.refusal == cut.refusal && whole.members == cut.members,
        "the reading depends on how the stream is cut", whole.refusal + " | " + cut.refusal);
  const std::string written = write_tar(whole.members);
  const auto again = read_tar(written);
  check(again.refusal.empty(), "the written stream does not read", again.refusal);
  check(again.members == whole.members, "the written stream reads as other members");
  if (whole.members.empty()) return 0;
  bool failed = false;
  const std::string difference =
      listing_difference(gnu_tar_listing(written, false, &failed), listing_of(whole.members));
  check(!failed, "GNU tar does not list the written stream");
  check(difference.empty(), "GNU tar lists the written stream otherwise", difference);
  return 0;
}

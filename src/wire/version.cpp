#include "wire/version.hpp"

#include <string_view>

namespace radu::wire {

std::string target_triple() {
  // The compiler names its machine "arch-os-env" on Debian; the four-part form
  // carries the vendor, "unknown" when none is given.
  std::string machine = RADU_TARGET_MACHINE;
  std::size_t dashes = 0;
  for (char c : machine) dashes += c == '-';
  if (dashes == 2) machine.insert(machine.find('-'), "-unknown");
  return machine;
}

nlohmann::json version_answer() {
  return {{"handoff", 1},
          {"name", kProgramName},
          {"protocol", 1},
          {"target", target_triple()},
          {"version", kVersion}};
}

}  // namespace radu::wire

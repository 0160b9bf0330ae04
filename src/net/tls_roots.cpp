// The root bundle, compiled in: the assembler copies the PEM file named by
// RADU_CA_BUNDLE_PATH into read-only data between two symbols, so that
// nothing reads the system's certificate files at run time.
#include "net/tls.hpp"

#ifndef RADU_CA_BUNDLE_PATH
#error "RADU_CA_BUNDLE_PATH must name the PEM bundle to compile in"
#endif

asm(".pushsection .rodata,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl radu_net_root_bundle_start\n"
    ".hidden radu_net_root_bundle_start\n"
    ".type radu_net_root_bundle_start, @object\n"
    "radu_net_root_bundle_start:\n"
    ".incbin \"" RADU_CA_BUNDLE_PATH
    "\"\n"
    ".globl radu_net_root_bundle_end\n"
    ".hidden radu_net_root_bundle_end\n"
    ".type radu_net_root_bundle_end, @object\n"
    "radu_net_root_bundle_end:\n"
    ".popsection\n");

extern "C" {
__attribute__((visibility("hidden"))) extern const char radu_net_root_bundle_start[];
__attribute__((visibility("hidden"))) extern const char radu_net_root_bundle_end[];
}

namespace radu::net {

std::string_view embedded_root_bundle() {
  return std::string_view(
      radu_net_root_bundle_start,
      static_cast<std::size_t>(radu_net_root_bundle_end - radu_net_root_bundle_start));
}

}  // namespace radu::net

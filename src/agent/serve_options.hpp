// The options of `agent serve` as the command line gives them: the address to
// listen on, the bearer token's file, the directories sessions may work in and
// the adapter to launch for them.
#pragma once

#include <string>
#include <vector>

namespace radu::agent {

struct ServeOptions {
  std::string listen;
  std::string token_file;
  std::vector<std::string> dirs;
  std::string adapter;
  std::string adapter_runtime;
  bool allow_bypass = false;
  bool operator==(const ServeOptions&) const = default;
};

}  // namespace radu::agent

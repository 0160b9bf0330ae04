// The fake ACP adapter (tests/fakes/fake_acp.mjs) as the agent tests start
// it: its path, an agent configuration that runs it with node from PATH, and
// its working directory holding its script and its records.
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent::testing {

// The writer task writes to adapters that may be gone: EPIPE, not death.
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

inline const std::string kFakeAdapter = std::string(RADU_SOURCE_DIR) + "/tests/fakes/fake_acp.mjs";

// Runs the fake with the node found in PATH; no directories registered.
inline AgentConfig fake_config() {
  const char* path = std::getenv("PATH");
  auto runtime =
      resolve_adapter_runtime("node", path ? std::optional<std::string>(path) : std::nullopt);
  if (!runtime) throw std::runtime_error(runtime.error().render());
  AgentConfig config;
  config.adapter = kFakeAdapter;
  config.adapter_runtime = *runtime;
  return config;
}

// The fake's working directory: its script (fake_acp.json) and its records.
struct FakeDir : test_support::TempDir {
  explicit FakeDir(const nlohmann::json& script = nlohmann::json::object()) {
    std::ofstream(file("fake_acp.json")) << script.dump();
  }
  bool started() const { return std::filesystem::exists(file("info.json")); }
  nlohmann::json info() const {
    std::ifstream in(file("info.json"));
    return nlohmann::json::parse(in);
  }
  // The requests the fake received with `method`, in order.
  std::vector<nlohmann::json> received(const std::string& method) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(file("received.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json frame = nlohmann::json::parse(line, nullptr, false);
      if (frame.is_object() && frame.value("method", "") == method) out.push_back(frame);
    }
    return out;
  }
};

}  // namespace radu::agent::testing

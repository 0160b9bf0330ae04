/*
 * Turns an agent config, a working directory and a session's system text into the params object
 * for starting an adapter session, then hands it to the start task. choose_binding picks the
 * deepest bound directory holding cwd, and its agent name drives both the MCP server entry and the
 * agent-naming sentence of the prompt. build_launch_settings combines them, and launch_settings
 * passes the result on without waiting.
 */
#include "agent/launch_settings.hpp"

#include <utility>
#include <vector>

#include "agent/start.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"

namespace radu::agent {

namespace {

// Whether `dir` contains `path`, component by component (a directory
// contains itself).
bool contains(const std::vector<std::string_view>& dir, const std::vector<std::string_view>& path) {
  // A directory with more components than the path cannot be its prefix (a/b/c never contains
  // a/b); this also keeps path[i] in range below.
  if (dir.size() > path.size()) return false;
  for (std::size_t i = 0; i < dir.size(); ++i)
    if (dir[i] != path[i]) return false;
  return true;
}

nlohmann::json env_pair(std::string_view name, std::string_view value) {
  return nlohmann::json{{"name", name}, {"value", value}};
}

}  // namespace

std::optional<Binding> choose_binding(const AgentConfig& config, std::string_view cwd) {
  // Without a CLI to run, no binding applies, even one that matches.
  if (!config.tandor_cli) return std::nullopt;
  const auto target = path::components(cwd);
  const Binding* best = nullptr;
  // best_depth is read only once best is set, so its starting 0 never decides.
  std::size_t best_depth = 0;
  for (const Binding& binding : config.bindings) {
    const auto dir = path::components(binding.dir);
    // With bindings /w and /w/p and cwd /w/p/x, both contain it and /w/p, having more components,
    // wins.
    if (!contains(dir, target)) continue;
    // ">=": of equally deep bindings the later one wins.
    if (best == nullptr || dir.size() >= best_depth) {
      best = &binding;
      best_depth = dir.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string system_prompt_text(std::string_view system, const std::optional<std::string>& agent) {
  // Session texts come from JSON or the ledger and are valid UTF-8; anything
  // else is made so first, so that trimming and cutting see characters.
  std::string owned;
  if (!utf8::valid(system)) {
    owned = utf8::lossy(system);
    // system now views owned, which must outlive every use of text below.
    system = owned;
  }
  std::string_view text =
      utf8::cut_at_boundary(utf8::trim_white_space(system), kMaxSystemTextBytes);
  // Without an agent the trimmed text alone is the prompt, possibly empty.
  if (!agent) return std::string(text);
  std::string out = "You are the Tandor agent " + *agent +
                    ". Your platform tools are the `tandor` MCP server; your memory and identity "
                    "come from its instructions.";
  // Blank system text adds no separator, so the prompt ends with the sentence.
  if (!text.empty()) {
    out += "\n\n";
    out += text;
  }
  return out;
}

nlohmann::json mcp_server_entry(const CliCommand& cli, const std::optional<std::string>& tandor_env,
                                const std::string& agent) {
  nlohmann::json args = nlohmann::json::array();
  for (const std::string& arg : cli.args) args.push_back(arg);
  // The CLI's own arguments come first: args [x] give [x, agent, mcp, --agent, <agent>].
  for (const char* fixed : {"agent", "mcp", "--agent"}) args.push_back(fixed);
  args.push_back(agent);

  nlohmann::json env = nlohmann::json::array();
  // TANDOR_ENV appears only when configured; both credentials are passed as empty strings.
  if (tandor_env) env.push_back(env_pair("TANDOR_ENV", *tandor_env));
  env.push_back(env_pair("TANDOR_ASSUME_AGENT", agent));
  env.push_back(env_pair("TANDOR_API_TOKEN", ""));
  env.push_back(env_pair("TANDOR_API_KEY", ""));

  nlohmann::json server = nlohmann::json::object();
  server["args"] = std::move(args);
  server["command"] = cli.program;
  server["env"] = std::move(env);
  server["name"] = "tandor";
  return server;
}

nlohmann::json build_launch_settings(const AgentConfig& config, std::string_view cwd,
                                     std::string_view system) {
  nlohmann::json settings = nlohmann::json::object();
  settings["cwd"] = cwd;
  settings["mcpServers"] = nlohmann::json::array();

  std::optional<std::string> agent;
  // choose_binding returns nullopt unless tandor_cli is set, so *config.tandor_cli holds a value
  // here.
  if (auto binding = choose_binding(config, cwd)) {
    agent = binding->agent;
    settings["mcpServers"].push_back(
        mcp_server_entry(*config.tandor_cli, config.tandor_env, *agent));
    // The agent's own environment names the platform agent and blanks the
    // credentials, both for the process and for its settings.
    nlohmann::json agent_env = {
        {"TANDOR_API_KEY", ""}, {"TANDOR_API_TOKEN", ""}, {"TANDOR_ASSUME_AGENT", *agent}};
    nlohmann::json plugins = {{"assume-agent@vostrelia", false}};
    settings["_meta"] = {{"claudeCode",
                          {{"options",
                            {{"env", agent_env},
                             {"settings", {{"enabledPlugins", plugins}, {"env", agent_env}}}}}}}};
  }

  std::string prompt = system_prompt_text(system, agent);
  // No agent and blank system text leave the systemPrompt key out entirely.
  if (!prompt.empty()) {
    nlohmann::json part = {{"text", std::move(prompt)}, {"type", "text"}};
    settings["systemPrompt"] = {{"content", nlohmann::json::array({std::move(part)})},
                                {"mode", "append"}};
  }
  return settings;
}

void launch_settings(const boost::asio::any_io_executor& executor, const AgentConfig& config,
                     const StartTiming& timing, std::shared_ptr<Session> session,
                     std::string_view cwd, std::optional<std::string> resume_id,
                     bool explicit_resume, std::string_view system) {
  // The settings are built before the task starts, so cwd and system are only read during this
  // call.
  spawn_session_start(executor, std::move(session), build_launch_settings(config, cwd, system),
                      std::move(resume_id), explicit_resume, timing);
}

}  // namespace radu::agent

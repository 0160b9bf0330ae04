// Adapter launch settings: the params object that the start task sends with
// ACP `session/new` (or `session/resume`, with a `sessionId` added). It holds
// the working directory, the product's MCP server and `_meta` agent
// environment when the working directory lies in a directory bound to a
// platform agent, and the extra system prompt. launch_settings() builds it
// once per session start and hands it to the start task, detached.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "agent/config.hpp"
#include "agent/timing.hpp"

namespace radu::agent {

struct Session;

// The most bytes of the session's own system text that reach the prompt.
inline constexpr std::size_t kMaxSystemTextBytes = 32768;

// The binding whose directory contains `cwd` (component by component; a
// directory contains itself) with the most path components, a later binding
// winning a tie. nullopt when none contains it or when `tandor_cli` is not
// configured: a binding applies only with a CLI to run as the MCP server.
std::optional<Binding> choose_binding(const AgentConfig& config, std::string_view cwd);

// The system prompt text: `system` trimmed of Unicode white space and cut to
// kMaxSystemTextBytes on a character boundary; with an agent, the fixed
// sentence naming it, followed by "\n\n" and that text when it is not empty.
// Empty means no `systemPrompt` key.
std::string system_prompt_text(std::string_view system, const std::optional<std::string>& agent);

// The MCP server entry of a bound directory for `agent`.
nlohmann::json mcp_server_entry(const CliCommand& cli, const std::optional<std::string>& tandor_env,
                                const std::string& agent);

// The launch settings object: `cwd`, `mcpServers`, and `_meta` (binding only)
// and `systemPrompt` (non-empty prompt only). Keys in ascending byte order.
nlohmann::json build_launch_settings(const AgentConfig& config, std::string_view cwd,
                                     std::string_view system);

// Builds the launch settings and starts the session's start task with
// `timing` on `executor` as a task of its own; returns at once without
// waiting for it.
void launch_settings(const boost::asio::any_io_executor& executor, const AgentConfig& config,
                     const StartTiming& timing, std::shared_ptr<Session> session,
                     std::string_view cwd, std::optional<std::string> resume_id,
                     bool explicit_resume, std::string_view system);

}  // namespace radu::agent

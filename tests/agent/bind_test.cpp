/*
 * Golden tests for the launch settings object that build_launch_settings makes from an agent
 * config, a working directory and raw system text. The helpers below assemble the expected JSON
 * text piece by piece. Each case compares the dumped result byte for byte. Together the cases pin
 * which binding applies, how the CLI arguments and the env entries are ordered, and how system
 * text is trimmed, joined after the fixed sentence and cut at 32768 bytes on a character boundary.
 */
#include "agent/launch_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_write.hpp"

namespace radu::agent {
namespace {

// Every config built here covers the single directory /w, and only the bindings and CLI vary. env
// defaults to absent, so only the test that passes a value expects a TANDOR_ENV entry.
AgentConfig config_with(std::vector<Binding> bindings, std::optional<CliCommand> cli,
                        std::optional<std::string> env = std::nullopt) {
  AgentConfig config;
  config.dirs = {"/w"};
  config.bindings = std::move(bindings);
  config.tandor_cli = std::move(cli);
  config.tandor_env = std::move(env);
  return config;
}

// An absolute CLI path with no arguments of its own, so the expected server args begin directly
// with agent mcp --agent.
const CliCommand kCli{"/usr/bin/tandor", {}};

// The fixed sentence naming the bound agent. Every expected prompt starts with it whenever a
// binding applies and a CLI is configured.
std::string sentence(const std::string& agent) {
  return "You are the Tandor agent " + agent +
         ". Your platform tools are the `tandor` MCP server; your memory and identity come from "
         "its instructions.";
}

// The `_meta` member for `agent`, as written.
std::string meta(const std::string& agent) {
  // The same env object appears twice, under options and under settings: an empty key, an empty
  // token and the agent name. Keys are listed in alphabetical order, as the dumped object gives
  // them.
  std::string env =
      R"({"TANDOR_API_KEY":"","TANDOR_API_TOKEN":"","TANDOR_ASSUME_AGENT":")" + agent + R"("})";
  return R"("_meta":{"claudeCode":{"options":{"env":)" + env +
         R"(,"settings":{"enabledPlugins":{"assume-agent@vostrelia":false},"env":)" + env + "}}}}";
}

// Expects text that is already JSON-escaped. The case with a blank line therefore passes
// backslash-n sequences, not real newlines.
std::string prompt(const std::string& text) {
  return R"("systemPrompt":{"content":[{"text":")" + text + R"(","type":"text"}],"mode":"append"})";
}

// The whole object for the common shape: binding to `agent`, the CLI with
// no arguments, no TANDOR_ENV, the prompt being the sentence alone.
std::string bound_without_system(const std::string& cwd, const std::string& agent) {
  // The server env list has a fixed order: the assume-agent entry first, then the empty token,
  // then the empty key. The args end with agent mcp --agent and the agent name.
  return "{" + meta(agent) + R"(,"cwd":")" + cwd +
         R"(","mcpServers":[{"args":["agent","mcp","--agent",")" + agent +
         R"("],"command":"/usr/bin/tandor","env":[{"name":"TANDOR_ASSUME_AGENT","value":")" +
         agent +
         R"("},{"name":"TANDOR_API_TOKEN","value":""},{"name":"TANDOR_API_KEY","value":""}],"name":"tandor"}],)" +
         prompt(sentence(agent)) + "}";
}

// One row: the config and cwd fed to build_launch_settings, the raw system text, and the exact
// dumped JSON expected.
struct GoldenCase {
  const char* name;
  AgentConfig config;
  std::string cwd;
  std::string system;
  std::string expected;
};

// Worked example of the choice: /w bound to a and /w/p bound to b both contain /w/p/src, and b
// wins in either list order, so depth decides and not list position. Paths compare by components:
// /w/ and //w tie at one level and the later one wins, and /w/p does not contain /w/pq. Without a
// CLI, system text survives but no binding applies.
TEST(LaunchSettings, GoldenObjects) {
  const std::vector<GoldenCase> cases = {
      {"nested bindings: the deeper one wins", config_with({{"/w", "a"}, {"/w/p", "b"}}, kCli),
       "/w/p/src", "",
       // Written out whole once.
       R"({"_meta":{"claudeCode":{"options":{"env":{"TANDOR_API_KEY":"","TANDOR_API_TOKEN":"","TANDOR_ASSUME_AGENT":"b"},"settings":{"enabledPlugins":{"assume-agent@vostrelia":false},"env":{"TANDOR_API_KEY":"","TANDOR_API_TOKEN":"","TANDOR_ASSUME_AGENT":"b"}}}}},"cwd":"/w/p/src","mcpServers":[{"args":["agent","mcp","--agent","b"],"command":"/usr/bin/tandor","env":[{"name":"TANDOR_ASSUME_AGENT","value":"b"},{"name":"TANDOR_API_TOKEN","value":""},{"name":"TANDOR_API_KEY","value":""}],"name":"tandor"}],"systemPrompt":{"content":[{"text":"You are the Tandor agent b. Your platform tools are the `tandor` MCP server; your memory and identity come from its instructions.","type":"text"}],"mode":"append"}})"},
      {"nested bindings given deeper first", config_with({{"/w/p", "b"}, {"/w", "a"}}, kCli),
       "/w/p", "", bound_without_system("/w/p", "b")},
      {"same directory bound twice: the later wins", config_with({{"/w", "a"}, {"/w", "b"}}, kCli),
       "/w", "", bound_without_system("/w", "b")},
      {"equal depth written differently: the later wins",
       config_with({{"/w/", "a"}, {"//w", "b"}}, kCli), "/w/x", "",
       bound_without_system("/w/x", "b")},
      {"a sibling with a longer name does not contain the cwd",
       config_with({{"/", "root"}, {"/w/p", "b"}}, kCli), "/w/pq", "",
       bound_without_system("/w/pq", "root")},
      {"outside every binding", config_with({{"/w/p", "b"}}, kCli), "/w", "",
       R"({"cwd":"/w","mcpServers":[]})"},
      {"bound but no CLI: only cwd and an empty list", config_with({{"/w", "a"}}, std::nullopt),
       "/w", " \t\n", R"({"cwd":"/w","mcpServers":[]})"},
      {"bound but no CLI keeps the trimmed system text", config_with({{"/w", "a"}}, std::nullopt),
       "/w", "\u3000 be brief \n", R"({"cwd":"/w","mcpServers":[],)" + prompt("be brief") + "}"},
      {"blank system text with a binding: the sentence alone", config_with({{"/w", "a"}}, kCli),
       "/w", " \n\t\u00a0\u2003", bound_without_system("/w", "a")},
      {"system text follows the sentence after a blank line", config_with({{"/w", "a"}}, kCli),
       "/w", "  use tabs\n",
       "{" + meta("a") +
           R"(,"cwd":"/w","mcpServers":[{"args":["agent","mcp","--agent","a"],"command":"/usr/bin/tandor","env":[{"name":"TANDOR_ASSUME_AGENT","value":"a"},{"name":"TANDOR_API_TOKEN","value":""},{"name":"TANDOR_API_KEY","value":""}],"name":"tandor"}],)" +
           prompt(sentence("a") + "\\n\\nuse tabs") + "}"},
      {"CLI arguments come first and TANDOR_ENV leads the env list",
       config_with({{"/w", "a"}}, CliCommand{"tandor", {"x", "y"}}, "staging"), "/w", "",
       "{" + meta("a") +
           R"(,"cwd":"/w","mcpServers":[{"args":["x","y","agent","mcp","--agent","a"],"command":"tandor","env":[{"name":"TANDOR_ENV","value":"staging"},{"name":"TANDOR_ASSUME_AGENT","value":"a"},{"name":"TANDOR_API_TOKEN","value":""},{"name":"TANDOR_API_KEY","value":""}],"name":"tandor"}],)" +
           prompt(sentence("a")) + "}"},
  };
  // SCOPED_TRACE labels each failure with the case name, because every case goes through the one
  // EXPECT_EQ below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(build_launch_settings(c.config, c.cwd, c.system)), c.expected);
  }
}

// A binding is chosen only while a CLI is configured: after tandor_cli is reset, the same cwd that
// matched /w/p gives nullopt.
TEST(LaunchSettings, ChoosesTheBindingOnlyWithACli) {
  auto config = config_with({{"/w", "a"}, {"/w/p", "b"}}, kCli);
  EXPECT_EQ(choose_binding(config, "/w/p/q"), (Binding{"/w/p", "b"}));
  EXPECT_EQ(choose_binding(config, "/w/q"), (Binding{"/w", "a"}));
  EXPECT_EQ(choose_binding(config, "/elsewhere"), std::nullopt);
  config.tandor_cli.reset();
  EXPECT_EQ(choose_binding(config, "/w/p/q"), std::nullopt);
}

// Worked numbers: 32767 'a' bytes put the three-byte character at bytes 32767 to 32769, across the
// 32768-byte limit. The cut drops that character whole and keeps only the 32767 'a's. With a
// binding, the sentence and a blank line come first and the 32767 bytes still follow whole, so the
// limit applies to the system text alone.
TEST(LaunchSettings, CutsLongSystemTextOnACharacterBoundary) {
  // 32767 ASCII bytes, then a 3-byte character across byte 32768, then more.
  const std::string euro = "\xe2\x82\xac";
  std::string system(32767, 'a');
  system += euro;
  // Pads with 'b' to exactly 40000 bytes, so everything after the split character lies past the
  // limit.
  system += std::string(40000 - system.size(), 'b');
  ASSERT_EQ(system.size(), 40000u);

  EXPECT_EQ(system_prompt_text(system, std::nullopt), std::string(32767, 'a'));
  EXPECT_EQ(system_prompt_text(system, std::string("a")),
            sentence("a") + "\n\n" + std::string(32767, 'a'));

  // Exactly 32768 bytes stay whole, and the cut counts after the trim.
  std::string exact = std::string(32765, 'c') + euro;
  // The two leading spaces and the newline are trimmed first, leaving 32765 + 3 = 32768 bytes.
  // That is exactly the limit, so nothing is cut.
  EXPECT_EQ(system_prompt_text("  " + exact + "\n", std::nullopt), exact);

  // With no bindings and no CLI, the settings object still carries the cut system text.
  auto settings = build_launch_settings(config_with({}, std::nullopt), "/w", system);
  EXPECT_EQ(settings["systemPrompt"]["content"][0]["text"], std::string(32767, 'a'));
}

}  // namespace
}  // namespace radu::agent

// libFuzzer target: arbitrary bytes as an adapter's standard output, cut
// into lines the way the session reader cuts them, each line classified and
// handled by a session that has no adapter process behind it (its ACP
// connection writes into a queue this target reads). After every line it
// checks what the session promises its readers: events numbered without a
// gap, each a JSON object of a known type that the project's writer writes
// and its reader reads back unchanged; long texts cut to the event limit;
// every pending confirmation belonging to an announced tool call; every
// frame sent to the agent one of the two answers the session gives; live
// text only with a message id and text. At the end of the input the
// adapter's exit is recorded and must end the session with its two events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/session/event_shapes.hpp"
#include "agent/session/manager.hpp"
#include "agent/translate.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"

namespace {

using namespace radu::agent;
using nlohmann::json;
namespace utf8 = radu::utf8;
namespace rt = radu::rt;

// Few retained events, so that dropping the oldest is exercised too.
constexpr std::uint64_t kRetained = 64;
// The longest a cut text can be: the limit and the marker.
constexpr std::size_t kCutMax = kEventTextLimit + std::string_view("\n[truncated]").size();

void check(bool ok) {
  if (!ok) std::abort();
}

bool text_within_cut(const json& value) {
  return value.is_string() && value.get_ref<const std::string&>().size() <= kCutMax;
}

// Every text block of `content` (a list) is cut.
void check_blocks_cut(const json& content) {
  check(content.is_array());
  for (const json& block : content) {
    check(block.is_object());
    if (block.at("type") == "text") check(text_within_cut(block.at("text")));
    if (block.at("type") == "diff") {
      check(block.at("new_text").is_null() || text_within_cut(block.at("new_text")));
      check(block.at("old_text").is_null() || text_within_cut(block.at("old_text")));
    }
  }
}

void check_event(std::uint64_t seq, const json& event) {
  check(event.is_object());
  check(event.at("cursor") == std::to_string(seq));
  const std::string& type = event.at("type").get_ref<const std::string&>();
  if (type == "agent.message") {
    check(event.at("content").size() == 1);
    check(!event.at("content")[0].at("text").get_ref<const std::string&>().empty());
  } else if (type == "agent.thinking") {
    check(!event.contains("message_id"));
    check_blocks_cut(event.at("content"));
  } else if (type == "agent.tool_use") {
    const json& permission = event.at("evaluated_permission");
    check(permission == "allow" || permission == "ask");
    if (event.contains("title")) check(text_within_cut(event.at("title")));
    if (event.contains("locations")) check(!event.at("locations").empty());
  } else if (type == "agent.tool_result") {
    check_blocks_cut(event.at("content"));
    if (event.contains("is_error")) check(event.at("is_error") == true);
  } else if (type == "session.context_updated") {
    check(event.at("used").is_number_unsigned() && event.at("size").is_number_unsigned());
  } else if (type == "session.commands_updated") {
    check(event.at("commands").size() <= 200);
    for (const json& command : event.at("commands")) {
      const std::string& name = command.at("name").get_ref<const std::string&>();
      check(!name.empty() && utf8::trim_white_space(name) == name);
      check(utf8::count_chars(command.at("description").get_ref<const std::string&>()) <= 300);
      if (command.contains("hint")) {
        const std::string& hint = command.at("hint").get_ref<const std::string&>();
        check(!hint.empty() && utf8::count_chars(hint) <= 300);
      }
    }
  } else if (type == "session.title_updated") {
    check(text_within_cut(event.at("title")));
    check(!event.at("title").get_ref<const std::string&>().empty());
  } else if (type == "session.status_idle") {
    const json& reason = event.at("stop_reason");
    check(reason.at("type") == "requires_action" || reason.at("type") == "retries_exhausted");
  } else {
    check(type == "session.error");
  }
  // Written by the project's writer and read back, the event is the same.
  auto again = radu::json::parse(radu::json::dump(event));
  check(again.has_value() && radu::json::to_nlohmann(*again) == event);
}

void check_session(Session& session, AcpLineQueue& sent, rt::Broadcast<LiveText>::Receiver& live) {
  {
    std::lock_guard guard(session.lock);
    const SessionState& state = session.state;
    const auto& retained = state.events.retained();
    check(retained.size() <= kRetained);
    std::uint64_t expected = state.events.next_seq() - retained.size();
    for (const auto& logged : retained) {
      check(logged->seq == expected++);
      check_event(logged->seq, logged->value());
    }
    for (const auto& [id, pending] : state.confirmations.all()) {
      const ToolCallRecord* record = state.tool_calls.find(id);
      check(record != nullptr && record->announced);
    }
  }
  for (const std::string& line : sent.take_all()) {
    auto frame = radu::json::parse(line);
    check(frame.has_value());
    nlohmann::json answer = radu::json::to_nlohmann(*frame);
    check(answer.at("jsonrpc") == "2.0" && answer.contains("id"));
    if (answer.contains("result")) {
      check(answer.at("result") == cancelled_outcome());
    } else {
      check(answer.at("error") ==
            nlohmann::json({{"code", -32601}, {"message", "method not found"}}));
    }
  }
  while (auto item = live.try_receive()) {
    if (const auto* text = std::get_if<LiveText>(&*item))
      check(!text->message_id.empty() && !text->text.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  Session session(SessionInit{.id = "sesn_fuzz",
                              .cwd = "/w",
                              .system = "",
                              .created_at = "2026-01-01T00:00:00.000Z",
                              .ledger_root = std::nullopt,
                              .permission_mode = "default",
                              .retained_events = kRetained,
                              .ledger_writer = nullptr});
  AcpLineQueue sent;
  session.acp = std::make_shared<AcpConnection>(sent.sender());
  // A request waiting for answer 1, so that responses have one to reach.
  auto [reply_sender, reply] = rt::OneShot<AcpReply>::make();
  session.acp->pending.emplace(1, std::move(reply_sender));
  auto live = session.live.subscribe();

  // Lines as the reader cuts them; a line that is not UTF-8 ends the output.
  while (!bytes.empty()) {
    std::size_t newline = bytes.find('\n');
    std::string_view line = bytes.substr(0, newline);
    bytes.remove_prefix(newline == std::string_view::npos ? bytes.size() : newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::valid(line)) break;
    handle_adapter_line(session, line);
    check_session(session, sent, live);
  }

  adapter_exited(session);
  check_session(session, sent, live);
  std::lock_guard guard(session.lock);
  check(session.state.events.ended() && session.state.events.status() == "terminated");
  check(session.state.confirmations.empty());
  const auto& retained = session.state.events.retained();
  check(retained.size() >= 2);
  check(retained[retained.size() - 2]->value().at("type") == "session.error");
  check(retained.back()->value().at("stop_reason").at("type") == "retries_exhausted");
  return 0;
}

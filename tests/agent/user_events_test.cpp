// User events: the conversion of content blocks, the refusals, and messages,
// interrupts and tool confirmations posted through the HTTP endpoint (in
// process, over a real loopback socket) to sessions driven by the fake
// adapter, whose record gives the order of the frames it received.
#include "agent/user_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/endpoint_fixture.hpp"
#include "agent/session/events.hpp"
#include "agent/fake_adapter_fixture.hpp"
#include "agent/http/front.hpp"
#include "agent/session/manager.hpp"
#include "agent/turns.hpp"
#include "rt/blocking.hpp"
#include "rt/queue.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::eventually_async;
using test_support::make_runtime;
using test_support::TempDir;
using testing::events_of;
using testing::fake_config;
using testing::fake_session;
using testing::FakeDir;
using testing::kSessionId;
using namespace std::chrono_literals;

// Reads a JSON Lines file into one value per line, passing over blank lines. A file that cannot be
// opened yields an empty vector, and a malformed line makes json::parse throw.
std::vector<json> read_lines(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// What the fake received, in order: a request or notification by its
// method, an answer to one of the fake's own requests as "answer <id>".
std::vector<std::string> frame_order(const FakeDir& dir) {
  std::vector<std::string> out;
  for (const json& line : read_lines(dir.file("received.jsonl")))
    out.push_back(line.contains("method") ? line["method"].get<std::string>()
                                          : "answer " + line.value("id", json()).dump());
  return out;
}

// One line per event: its type, and the stop reason of an idle event.
std::vector<std::string> summary(Session& session) {
  std::vector<std::string> out;
  for (const json& e : events_of(session)) {
    std::string line = e.value("type", "");
    if (e.contains("stop_reason")) line += " " + e["stop_reason"]["type"].get<std::string>();
    if (e.contains("acp_stop_reason")) line += " " + e["acp_stop_reason"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

// ---- A blocking HTTP client, run on the blocking pool -------------------------------

struct Answer : testing::HttpAnswer {
  // "<status> <accepted list>" or "<status> <error type>: <message>".
  std::string text() const {
    // For example, status 200 with accepted [7] reads "200 [7]". Status 409 with an error of type
    // conflict_error reads "409 conflict_error: the session is running a turn". A body with
    // neither key falls back to its full dump.
    if (body.contains("accepted")) return std::to_string(status) + " " + body["accepted"].dump();
    if (body.contains("error"))
      return std::to_string(status) + " " + body["error"].value("type", "") + ": " +
             body["error"].value("message", "");
    return std::to_string(status) + " " + body.dump();
  }
};

// POSTs `body` to `path` on 127.0.0.1:`port` with the bearer "tok" and reads
// the answer to the end of the connection; status 0 when that failed.
Answer http_post(std::uint16_t port, const std::string& path, const std::string& body) {
  // Content-Length counts the body's bytes. "Connection: close" makes the server end the
  // connection after one answer, and the client's read-to-the-end relies on that.
  return {testing::http_exchange(
      port, "POST " + path +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
                "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)};
}

// ---- A live session behind the endpoint --------------------------------------------

using Live = testing::LiveSession;

// Runs `body` with a live session of the fake in `dir` and the endpoint
// serving its manager on a loopback port.
void with_live_endpoint(const FakeDir& dir, bool ready, bool steering,
                        const testing::LiveBody& body) {
  // Always asks the shared helper for the endpoint, so the session is reachable through HTTP on
  // live.port.
  testing::with_live(dir, ready, steering, /*endpoint=*/true, body);
}
// The usual case: the session has already started and the agent is not marked as supporting
// steering.
void with_live_endpoint(const FakeDir& dir, const testing::LiveBody& body) {
  with_live_endpoint(dir, /*ready=*/true, /*steering=*/false, body);
}

// The blocking exchange runs through rt::run_blocking so that waiting on the socket does not hold
// the coroutine's own thread. The body is moved into the job, so the job owns its copy while the
// caller is suspended.
asio::awaitable<Answer> post_body(std::uint16_t port, std::string body) {
  auto job = [port, body = std::move(body)] {
    return http_post(port, "/v1/sessions/" + kSessionId + "/events", body);
  };
  co_return co_await rt::run_blocking(std::move(job));
}

// POST /v1/sessions/{id}/events with {"events": [events...]}. Not a
// coroutine: g++ 12 cannot keep an initializer list alive across a
// co_await, so the body is built before the caller awaits.
template <class... Events>
asio::awaitable<Answer> post(const Live& live, const Events&... events) {
  // The fold pushes the events in argument order, and the endpoint sees them in that same order
  // within one request.
  json list = json::array();
  (list.push_back(events), ...);
  return post_body(live.port, json{{"events", std::move(list)}}.dump());
}

// The id is set only when one is given. Without it, the event's slot in the accepted list reads
// null, as in "200 [null]". Any JSON value serves as an id, such as 7 or "c1".
json message(json content, std::optional<json> id = std::nullopt) {
  json event{{"type", "user.message"}, {"content", std::move(content)}};
  if (id) event["id"] = *id;
  return event;
}
// Builds a message whose content is a single text block.
json text_message(const std::string& text, std::optional<json> id = std::nullopt) {
  return message(json::array({{{"type", "text"}, {"text", text}}}), std::move(id));
}
// Builds an interrupt event, carrying an id only when one is given.
json interrupt(std::optional<json> id = std::nullopt) {
  json event{{"type", "user.interrupt"}};
  if (id) event["id"] = *id;
  return event;
}
// The result is passed through as given, so tests can also send values other than allow or deny.
json confirmation(const std::string& tool, const std::string& result,
                  std::optional<json> id = std::nullopt) {
  json event{{"type", "user.tool_confirmation"}, {"tool_use_id", tool}, {"result", result}};
  if (id) event["id"] = *id;
  return event;
}

// ---- content_block ----------------------------------------------------------------

json image(json source) { return json{{"type", "image"}, {"source", std::move(source)}}; }
// Both builders set only the type and the source. Fields such as a document's title are added by
// hand where a case needs them.
json document(json source) { return json{{"type", "document"}, {"source", std::move(source)}}; }

// Each case gives a raw block and either its converted form or the message of the invalid_request
// refusal.
TEST(ContentBlock, ConvertsOrRefusesEachKindOfBlock) {
  // The cases below show this is the longest image data accepted: one more character is refused.
  // The same holds for max_text and documents.
  const std::string max_base64(7340032, 'A');
  const std::string max_text(307200, 'x');
  // An empty expected value checks only that the block is accepted. A value starting with '{' is
  // compared against the converted block's dump. Any other value is the refusal's message.
  struct Case {
    const char* what;
    json input;
    std::string expected;  // the block's JSON, or the refusal's message
  };
  const std::string unsupported_image = "this image type is not supported (png, jpeg, gif or webp)";
  const std::string no_document_source = "a document block needs a text or text/plain url source";
  // The cases show several rules. Unknown fields ("extra", "x") are dropped. Media types must
  // match exactly, so upper case or parameters are refused. The media type is checked before the
  // source type. A url image or document carries its link under "_tandor_fetch". A document's uri
  // is built from a text title, percent-encoded ("my notes.txt" becomes my%20notes.txt), with
  // "attachment" used when the title is absent or not text. Dumps list keys sorted, so the
  // expected strings follow that order.
  const std::vector<Case> cases = {
      {"text", {{"type", "text"}, {"text", "hi"}, {"extra", 1}}, R"({"text":"hi","type":"text"})"},
      {"text without text", {{"type", "text"}, {"text", 5}}, "a text block needs text"},
      {"not an object", json::array(), "unsupported content block type"},
      {"no type", {{"text", "hi"}}, "unsupported content block type"},
      {"type not text", {{"type", 1}}, "unsupported content block type"},
      {"other type", {{"type", "audio"}}, "unsupported content block type"},
      {"base64 image",
       image({{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBO+/==A="}, {"x", 1}}),
       R"({"data":"iVBO+/==A=","mimeType":"image/png","type":"image"})"},
      {"url image",
       image({{"type", "url"}, {"media_type", "image/webp"}, {"url", "https://h/a.webp"}}),
       R"({"_tandor_fetch":"https://h/a.webp","mimeType":"image/webp","type":"image"})"},
      {"image without source", {{"type", "image"}}, "an image block needs a source"},
      {"image without media type", image({{"type", "base64"}, {"data", "AAAA"}}),
       unsupported_image},
      {"image type in upper case", image({{"type", "base64"}, {"media_type", "image/PNG"}}),
       unsupported_image},
      {"image of another subtype", image({{"type", "base64"}, {"media_type", "image/bmp"}}),
       unsupported_image},
      {"image type with parameters and a bad source type",
       image({{"type", "file"}, {"media_type", "image/png; q=1"}}), unsupported_image},
      {"image with another source type", image({{"type", "file"}, {"media_type", "image/gif"}}),
       "an image block needs a base64 or url source"},
      {"image without source type", image({{"media_type", "image/gif"}}),
       "an image block needs a base64 or url source"},
      {"empty image", image({{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", ""}}),
       "an image is empty or larger than 5 MiB"},
      {"image data not text",
       image({{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", 1}}),
       "an image is empty or larger than 5 MiB"},
      {"image one character too long",
       image({{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", max_base64 + "A"}}),
       "an image is empty or larger than 5 MiB"},
      {"image with white space",
       image({{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "AAAA AAAA"}}),
       "an image source is not base64"},
      {"image with a URL-safe character",
       image({{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "AA-_"}}),
       "an image source is not base64"},
      {"image link over http",
       image({{"type", "url"}, {"media_type", "image/png"}, {"url", "http://h/a.png"}}),
       "an attachment link must be https"},
      {"image link in upper case",
       image({{"type", "url"}, {"media_type", "image/png"}, {"url", "HTTPS://h/a.png"}}),
       "an attachment link must be https"},
      {"image link missing", image({{"type", "url"}, {"media_type", "image/png"}}),
       "an attachment link must be https"},
      {"text document",
       {{"type", "document"},
        {"title", "my notes.txt"},
        {"source", {{"type", "text"}, {"data", "d"}}}},
       R"({"resource":{"mimeType":"text/plain","text":"d","uri":"file:///my%20notes.txt"},"type":"resource"})"},
      {"document without title", document({{"type", "text"}, {"data", "d"}}),
       R"({"resource":{"mimeType":"text/plain","text":"d","uri":"file:///attachment"},"type":"resource"})"},
      {"document of the largest size", document({{"type", "text"}, {"data", max_text}}), ""},
      {"document one byte too long", document({{"type", "text"}, {"data", max_text + "x"}}),
       "a text file is larger than 256 KiB"},
      {"document without text data", document({{"type", "text"}, {"data", 3}}),
       "a document block needs text data"},
      {"url document",
       {{"type", "document"},
        {"title", 7},
        {"source", {{"type", "url"}, {"media_type", "text/plain"}, {"url", "https://h/d"}}}},
       R"({"_tandor_fetch":"https://h/d","resource":{"mimeType":"text/plain","uri":"file:///attachment"},"type":"resource"})"},
      {"url document of another media type",
       document({{"type", "url"}, {"media_type", "text/html"}, {"url", "https://h/d"}}),
       no_document_source},
      {"url document without media type", document({{"type", "url"}, {"url", "https://h/d"}}),
       no_document_source},
      {"url document over http",
       document({{"type", "url"}, {"media_type", "text/plain"}, {"url", "http://h/d"}}),
       "an attachment link must be https"},
      {"document with another source type", document({{"type", "base64"}, {"data", "AAAA"}}),
       no_document_source},
      {"document without source", {{"type", "document"}}, "a document block needs a source"},
  };
  // The first character of expected chooses which of the three checks applies.
  for (const Case& c : cases) {
    auto block = content_block(c.input);
    if (c.expected.empty()) {
      EXPECT_TRUE(block) << c.what;
    } else if (c.expected.front() == '{') {
      // Google Test evaluates the streamed message only when the assertion fails, so block.error()
      // is read only when the block holds an error. ASSERT ends the whole test at the first
      // unconverted case.
      ASSERT_TRUE(block) << c.what << ": " << block.error().message;
      EXPECT_EQ(block->dump(), c.expected) << c.what;
    } else {
      ASSERT_FALSE(block) << c.what;
      // The whole ApiError is compared, so both the kind (invalid_request) and the message must
      // match.
      EXPECT_EQ(block.error(), ApiError::invalid_request(c.expected)) << c.what;
    }
  }
  // The largest image text (beyond what an HTTP body may carry) is taken
  // in process, unchanged.
  auto largest =
      content_block(image({{"type", "base64"}, {"media_type", "image/png"}, {"data", max_base64}}));
  ASSERT_TRUE(largest);
  // get_ref reads the stored string in place without copying its millions of characters, and
  // throws if "data" is not a string.
  EXPECT_EQ((*largest)["data"].get_ref<const std::string&>(), max_base64);
}

// ---- Refusals before any state is touched -----------------------------------------

TEST(PostUserEvents, RefusesUnknownSessionsAndUnsupportedEvents) {
  // Calls post_user_events directly, with no HTTP involved.
  auto rt = make_runtime();
  TempDir dir;
  rt.run([&]() -> asio::awaitable<void> {
    auto manager = SessionManager::create(fake_config());
    // An unknown session is refused as not_found before the events are looked at, even when the
    // list is empty.
    auto missing = co_await post_user_events(manager, "sesn_missing", {});
    EXPECT_EQ(missing.error(), ApiError::not_found("session sesn_missing not found"));

    manager->insert_session(fake_session(dir.path()));
    // An empty list for a known session succeeds with an empty accepted list.
    auto none = co_await post_user_events(manager, kSessionId, {});
    CO_REQUIRE(none);
    EXPECT_TRUE(none->empty());

    // Each case is posted on its own against the same session.
    struct Case {
      json events;
      ApiError error;
    };
    // Per the cases, an event that is not an object, or whose type is not text, is reported with
    // an empty type after "unsupported event type ". One bad block refuses the whole message, even
    // after a good block. A result other than allow or deny is refused before any pending
    // confirmation is looked up. A missing tool_use_id is named as empty.
    const std::vector<Case> cases = {
        {json::array({{{"type", 3}}}), ApiError::invalid_request("unsupported event type ")},
        {json::array({"user.message"}), ApiError::invalid_request("unsupported event type ")},
        {json::array({{{"type", "user.typing"}}}),
         ApiError::invalid_request("unsupported event type user.typing")},
        {json::array({{{"type", "user.message"}, {"content", "hi"}}}),
         ApiError::invalid_request("user.message needs a content array")},
        {json::array({message(json::array())}),
         ApiError::invalid_request("user.message content is empty")},
        {json::array({message(json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "x"}}}))}),
         ApiError::invalid_request("unsupported content block type")},
        {json::array({confirmation("t", "yes")}),
         ApiError::invalid_request("result must be allow or deny")},
        {json::array({confirmation("t", "allow")}),
         ApiError::invalid_request("no pending confirmation for tool_use_id t")},
        {json::array({{{"type", "user.tool_confirmation"}, {"result", "deny"}}}),
         ApiError::invalid_request("no pending confirmation for tool_use_id ")},
    };
    // Every case must fail. The if guard keeps error() from being read on a success.
    for (const Case& c : cases) {
      auto answer =
          co_await post_user_events(manager, kSessionId, c.events.get<std::vector<json>>());
      EXPECT_FALSE(answer) << c.events.dump();
      // Guards the read of error() so a success reports only the EXPECT_FALSE above.
      if (!answer) {
        EXPECT_EQ(answer.error(), c.error) << c.events.dump();
      }
    }
    // Nothing of a refused event was applied.
    auto session = manager->find_session(kSessionId);
    EXPECT_TRUE(events_of(*session).empty());
    EXPECT_FALSE(session->state.turn.running());
  }());
}

// The session's event log is ended before the session is handed to the manager.
TEST(PostUserEvents, AnEndedSessionRefusesMessagesAndInterrupts) {
  auto rt = make_runtime();
  TempDir dir;
  rt.run([&]() -> asio::awaitable<void> {
    auto manager = SessionManager::create(fake_config());
    auto session = fake_session(dir.path());
    session->state.events.end();
    manager->insert_session(session);
    // Only messages and interrupts are tried here. Each is posted alone, so one refusal cannot
    // mask the other.
    const std::vector<json> refused = {text_message("hi"), interrupt()};
    for (const json& event : refused) {
      std::vector<json> events = {event};
      auto answer = co_await post_user_events(manager, kSessionId, std::move(events));
      EXPECT_FALSE(answer);
      if (!answer) {
        // Both are refused as conflict, not as invalid_request, since the events themselves are
        // well formed.
        EXPECT_EQ(answer.error(), ApiError::conflict("the session has ended"));
      }
    }
    // The log stays empty: neither event appended anything after the end.
    EXPECT_TRUE(events_of(*session).empty());
  }());
}

// ---- The choice among the agent's options, against a wire the test reads -----------

TEST(PostUserEvents, AConfirmationTakesTheFirstOptionOfTheWantedKind) {
  // A null answer means the confirmation must be refused. Otherwise it is the outcome the session
  // must send back to the agent.
  const json allow_once{{"kind", "allow_once"}, {"optionId", "a1"}};
  const json reject_once{{"kind", "reject_once"}, {"optionId", "r1"}};
  struct Case {
    const char* what;
    json options;
    const char* result;
    json answer;  // the outcome sent, or null when refused
  };
  const json cancelled{{"outcome", "cancelled"}};
  const auto selected = [](const char* id) {
    return json{{"optionId", id}, {"outcome", "selected"}};
  };
  // For example, in the first case, allow passes over reject_once and selects a1, not the later
  // a2. Allow with no usable allow_once option is refused. Deny with no usable reject_once option
  // is not refused: it sends the "cancelled" outcome. The walk stops at the first option of the
  // wanted kind even when its optionId is not text, so the later valid option is never reached.
  // Options that are not objects are skipped.
  const std::vector<Case> cases = {
      {"allow, first of its kind",
       json::array({reject_once, allow_once, {{"kind", "allow_once"}, {"optionId", "a2"}}}),
       "allow", selected("a1")},
      {"deny", json::array({allow_once, reject_once}), "deny", selected("r1")},
      {"allow-always is never chosen",
       json::array({{{"kind", "allow_always"}, {"optionId", "aa"}}}), "allow", nullptr},
      {"reject-always is never chosen",
       json::array({{{"kind", "reject_always"}, {"optionId", "ra"}}}), "deny", cancelled},
      {"a first match without a text id ends the walk",
       json::array({{{"kind", "allow_once"}, {"optionId", 5}}, allow_once}), "allow", nullptr},
      {"the same for deny", json::array({{{"kind", "reject_once"}}, reject_once}), "deny",
       cancelled},
      {"options that are not objects are passed over", json::array({"allow_once", 3, allow_once}),
       "allow", selected("a1")},
  };
  auto rt = make_runtime();
  TempDir dir;
  rt.run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      // A fresh manager, queue and session for each case keep frames and pending requests from
      // leaking between cases.
      auto manager = SessionManager::create(fake_config());
      rt::Queue<std::string> lines;
      auto session = fake_session(dir.path());
      // The connection writes its frames into `lines`, so the test can read exactly what would go
      // on the wire.
      session->acp = std::make_shared<AcpConnection>(lines.sender());
      manager->insert_session(session);
      // The pending request is keyed by tool_use_id "tc". Its request id "req-1" is the id the
      // answer must carry.
      session->state.confirmations.put(
          "tc", PendingConfirmation{c.options.get<std::vector<json>>(), json("req-1")});

      std::vector<json> events = {confirmation("tc", c.result, 1)};
      auto answer = co_await post_user_events(manager, kSessionId, std::move(events));
      std::vector<json> sent;
      // take_all drains everything the connection wrote during the post.
      for (const std::string& line : lines.take_all()) sent.push_back(json::parse(line));
      // On a refusal nothing is sent, the pending request stays for a later answer, and no event
      // is appended.
      if (c.answer.is_null()) {
        EXPECT_FALSE(answer) << c.what;
        if (!answer) {
          EXPECT_EQ(answer.error(),
                    ApiError::conflict("the agent offered no allow-once option for this tool"));
        }
        EXPECT_TRUE(sent.empty()) << c.what;
        EXPECT_TRUE(session->state.confirmations.contains("tc")) << c.what;
        EXPECT_TRUE(events_of(*session).empty()) << c.what;
      } else {
        // The accepted list echoes the event's id 1.
        EXPECT_TRUE(answer && json(*answer) == json::array({1})) << c.what;
        // Exactly one JSON-RPC response is sent. It reuses the request's id and wraps the chosen
        // outcome under "outcome".
        EXPECT_EQ(sent,
                  (std::vector<json>{
                      {{"id", "req-1"}, {"jsonrpc", "2.0"}, {"result", {{"outcome", c.answer}}}}}))
            << c.what;
        EXPECT_TRUE(session->state.confirmations.empty()) << c.what;
        // Answering removes the pending request and appends one status_running event.
        EXPECT_EQ(summary(*session), std::vector<std::string>{"session.status_running"}) << c.what;
      }
    }
  }());
}

// ---- Through the endpoint, with the fake adapter -----------------------------------

TEST(UserEventsEndpoint, AMessageStartsOneTurnAndASecondIsRefusedWithoutSteering) {
  // The prompt is answered only after a cancel, so the turn runs until the
  // interrupt.
  FakeDir dir(json{
      {"methods",
       {{"session/prompt", {{"until_cancel", true}, {"result", {{"stopReason", "cancelled"}}}}}}}});
  with_live_endpoint(dir, [&](Live& live) -> asio::awaitable<void> {
    // The message's id 7 is echoed in the accepted list.
    EXPECT_EQ((co_await post(live, text_message("hi", 7))).text(), std::string("200 [7]"));
    EXPECT_EQ(summary(*live.session), std::vector<std::string>{"session.status_running"});
    // The prompt reaches the fake asynchronously after the POST has answered, so the test polls
    // for it.
    EXPECT_TRUE(
        co_await eventually_async([&] { return dir.received("session/prompt").size() == 1; }));
    // The text block reaches the agent as an ACP text block. The sessionId is the fake's own
    // "sess_fake", not the API session id.
    EXPECT_EQ(dir.received("session/prompt").at(0)["params"],
              (json{{"prompt", json::array({{{"text", "hi"}, {"type", "text"}}})},
                    {"sessionId", "sess_fake"}}));

    // A second message while the turn runs: refused, the turn untouched.
    EXPECT_EQ((co_await post(live, text_message("again", 8))).text(),
              std::string("409 conflict_error: the session is running a turn"));
    // The refused message left the first turn running.
    EXPECT_TRUE(live.session->state.turn.running());

    // The interrupt during the prompt goes to the agent, which ends the turn.
    EXPECT_EQ((co_await post(live, interrupt())).text(), std::string("200 [null]"));
    EXPECT_TRUE(co_await eventually_async([&] { return !live.session->state.turn.running(); }));
    // The idle event records interrupted as the session's stop reason and the agent's own reason,
    // cancelled.
    EXPECT_EQ(summary(*live.session),
              (std::vector<std::string>{"session.status_running",
                                        "session.status_idle interrupted cancelled"}));
    EXPECT_EQ(dir.received("session/cancel").at(0)["params"], (json{{"sessionId", "sess_fake"}}));
    // The refused second message sent no prompt: the agent saw only the first prompt and the
    // cancel.
    EXPECT_EQ(frame_order(dir), (std::vector<std::string>{"session/prompt", "session/cancel"}));
  });
}

TEST(UserEventsEndpoint, TwoMessagesInOneRequestWithoutSteeringFailAfterStartingTheFirst) {
  // The fake never answers the prompt here, so the first turn stays running for the rest of the
  // test.
  FakeDir dir(json{{"methods", {{"session/prompt", {{"until_cancel", true}}}}}});
  with_live_endpoint(dir, [&](Live& live) -> asio::awaitable<void> {
    // Events are applied in order. The first message starts a turn before the second is refused,
    // and the whole request is answered with the second's error.
    EXPECT_EQ((co_await post(live, text_message("a", 1), text_message("b", 2))).text(),
              std::string("409 conflict_error: the session is running a turn"));
    EXPECT_TRUE(
        co_await eventually_async([&] { return dir.received("session/prompt").size() == 1; }));
    // Only "a" was prompted. The refused "b" never reached the agent.
    EXPECT_EQ(dir.received("session/prompt").at(0)["params"]["prompt"][0]["text"],
              std::string("a"));
    EXPECT_EQ(summary(*live.session), std::vector<std::string>{"session.status_running"});
    // The failure did not undo the first message's turn.
    EXPECT_TRUE(live.session->state.turn.running());
  });
}

TEST(UserEventsEndpoint, AnInterruptBeforeTheStartEndsTheTurnWithoutAPrompt) {
  FakeDir dir;
  // With ready false, the session has not finished starting, so the message cannot be prompted
  // yet.
  with_live_endpoint(
      dir, /*ready=*/false, /*steering=*/false, [&](Live& live) -> asio::awaitable<void> {
        // Both events are accepted while the start is pending. The interrupt's string id "i" is
        // echoed as a JSON string.
        EXPECT_EQ((co_await post(live, text_message("hi"), interrupt("i"))).text(),
                  std::string("200 [null,\"i\"]"));
        // The interrupt is held as pending rather than sent, since no prompt exists yet to cancel.
        EXPECT_TRUE(live.session->state.turn.interrupt_pending());
        // Once start_state is set, the session goes on. The pending interrupt then ends the turn
        // before any prompt is sent.
        live.session->start_state.set(1);
        EXPECT_TRUE(co_await eventually_async([&] { return !live.session->state.turn.running(); }));
        EXPECT_EQ(summary(*live.session),
                  (std::vector<std::string>{"session.status_running",
                                            "session.status_idle interrupted cancelled"}));
        // Both flags are cleared once the turn has ended.
        EXPECT_FALSE(live.session->state.turn.interrupt_pending());
        EXPECT_FALSE(live.session->state.turn.prompt_phase());
        // Neither a prompt nor a cancel reached the agent.
        EXPECT_EQ(frame_order(dir), std::vector<std::string>{});
      });
}

TEST(UserEventsEndpoint, AnInterruptCancelsAWaitingPermissionBeforeCancellingTheTurn) {
  const json tool{{"toolCallId", "tc1"}, {"title", "Run ls"}};
  const json options = json::array({{{"kind", "allow_once"}, {"optionId", "allow"}}});
  // The scripted prompt first sends permission request id 9 and waits for its answer. It then
  // answers the prompt only after a cancel.
  FakeDir dir(json{
      {"methods",
       {{"session/prompt",
         {{"steps",
           json::array({{{"permission", tool}, {"options", options}, {"id", 9}, {"wait", true}}})},
          {"until_cancel", true},
          {"result", {{"stopReason", "cancelled"}}}}}}}});
  with_live_endpoint(dir, [&](Live& live) -> asio::awaitable<void> {
    EXPECT_EQ((co_await post(live, text_message("list"))).text(), std::string("200 [null]"));
    // The session updates confirmations under its lock from its own work, so the poll reads them
    // under the same lock.
    EXPECT_TRUE(co_await eventually_async([&] {
      std::lock_guard lock(live.session->lock);
      return live.session->state.confirmations.contains("tc1");
    }));
    // The posted message had no id, so the interrupt's answer is read as "200 [null]".
    EXPECT_EQ((co_await post(live, interrupt())).text(), std::string("200 [null]"));
    // By the time the interrupt's POST answers, the pending confirmation is already gone.
    EXPECT_TRUE(live.session->state.confirmations.empty());
    EXPECT_TRUE(co_await eventually_async([&] { return !live.session->state.turn.running(); }));
    // The waiting permission request is answered with the cancelled outcome, not with any of its
    // options.
    EXPECT_EQ(read_lines(dir.file("answers.jsonl")),
              (std::vector<json>{{{"id", 9},
                                  {"jsonrpc", "2.0"},
                                  {"result", {{"outcome", {{"outcome", "cancelled"}}}}}}}));
    // The answer reached the agent before the cancel.
    EXPECT_EQ(frame_order(dir),
              (std::vector<std::string>{"session/prompt", "answer 9", "session/cancel"}));
    // The requires_action idle event marks the wait on the permission. The interrupted idle event
    // follows it.
    EXPECT_EQ(summary(*live.session),
              (std::vector<std::string>{"session.status_running", "agent.tool_use",
                                        "session.status_idle requires_action",
                                        "session.status_idle interrupted cancelled"}));
  });
}

TEST(UserEventsEndpoint, AnIdleInterruptSendsACancelAndAppendsNothing) {
  FakeDir dir;
  with_live_endpoint(dir, [&](Live& live) -> asio::awaitable<void> {
    // The second interrupt's id 4 is echoed after the first's null.
    EXPECT_EQ((co_await post(live, interrupt(), interrupt(4))).text(), std::string("200 [null,4]"));
    EXPECT_TRUE(
        co_await eventually_async([&] { return dir.received("session/cancel").size() == 2; }));
    EXPECT_EQ(frame_order(dir), (std::vector<std::string>{"session/cancel", "session/cancel"}));
    // An idle interrupt changes no turn and appends no event, and the session still reads idle.
    EXPECT_TRUE(events_of(*live.session).empty());
    EXPECT_EQ(session_view(*live.session)["status"], std::string("idle"));
  });
}

// Three turns, each held by a permission request until the user answers it.
TEST(UserEventsEndpoint, ConfirmationsAnswerTheAgentsRequests) {
  // Each scripted prompt sends one permission request with the given tool and JSON-RPC id, waits
  // for its answer, then ends with end_turn. The test relies on the three entries being used by
  // the three prompts in order.
  const auto held = [](const char* tool, json options, int id) {
    return json{{"steps", json::array({{{"permission", {{"toolCallId", tool}}},
                                        {"options", std::move(options)},
                                        {"id", id},
                                        {"wait", true}}})},
                {"result", {{"stopReason", "end_turn"}}}};
  };
  const json allow_and_reject = json::array({{{"kind", "reject_once"}, {"optionId", "no"}},
                                             {{"kind", "allow_once"}, {"optionId", "yes"}}});
  const json reject_always = json::array({{{"kind", "reject_always"}, {"optionId", "never"}}});
  FakeDir dir(json{{"methods",
                    {{"session/prompt",
                      json::array({held("tc1", allow_and_reject, 1), held("tc2", reject_always, 2),
                                   held("tc3", reject_always, 3)})}}}});
  with_live_endpoint(dir, [&](Live& live) -> asio::awaitable<void> {
    // The tool is captured by copy, so the predicate keeps its own string after waits_for has
    // returned.
    const auto waits_for = [&](const std::string& tool) {
      return eventually_async([&live, tool] {
        std::lock_guard lock(live.session->lock);
        return live.session->state.confirmations.contains(tool);
      });
    };
    // Both pollers take the session's lock, as the session changes this state from its own work.
    const auto turn_ended = [&] {
      return eventually_async([&live] {
        std::lock_guard lock(live.session->lock);
        return !live.session->state.turn.running();
      });
    };

    // Allow: the allow-once option is selected.
    EXPECT_EQ((co_await post(live, text_message("one"))).text(), std::string("200 [null]"));
    EXPECT_TRUE(co_await waits_for("tc1"));
    EXPECT_EQ((co_await post(live, confirmation("tc1", "allow", "c1"))).text(),
              std::string("200 [\"c1\"]"));
    EXPECT_TRUE(co_await turn_ended());

    // Deny without a reject-once option: the request is cancelled.
    EXPECT_EQ((co_await post(live, text_message("two"))).text(), std::string("200 [null]"));
    EXPECT_TRUE(co_await waits_for("tc2"));
    // Deny with only a reject_always option sends cancelled, yet the POST still succeeds.
    EXPECT_EQ((co_await post(live, confirmation("tc2", "deny"))).text(), std::string("200 [null]"));
    EXPECT_TRUE(co_await turn_ended());

    // Allow without an allow-once option: refused, the request stays; a
    // deny then answers it.
    EXPECT_EQ((co_await post(live, text_message("three"))).text(), std::string("200 [null]"));
    EXPECT_TRUE(co_await waits_for("tc3"));
    // The refusal left the request pending, which the second wait confirms.
    EXPECT_EQ(
        (co_await post(live, confirmation("tc3", "allow"))).text(),
        std::string("409 conflict_error: the agent offered no allow-once option for this tool"));
    EXPECT_TRUE(co_await waits_for("tc3"));
    EXPECT_EQ((co_await post(live, confirmation("tc3", "deny"))).text(), std::string("200 [null]"));
    EXPECT_TRUE(co_await turn_ended());

    // Twice: the first answer took the request away.
    EXPECT_EQ(
        (co_await post(live, confirmation("tc1", "allow"))).text(),
        std::string("400 invalid_request_error: no pending confirmation for tool_use_id tc1"));

    const json cancelled{{"outcome", {{"outcome", "cancelled"}}}};
    // The answers carry the ids 1, 2 and 3 in turn order. Turn one selected "yes", and turns two
    // and three were cancelled.
    EXPECT_EQ(read_lines(dir.file("answers.jsonl")),
              (std::vector<json>{
                  {{"id", 1},
                   {"jsonrpc", "2.0"},
                   {"result", {{"outcome", {{"optionId", "yes"}, {"outcome", "selected"}}}}}},
                  {{"id", 2}, {"jsonrpc", "2.0"}, {"result", cancelled}},
                  {{"id", 3}, {"jsonrpc", "2.0"}, {"result", cancelled}}}));
    // Each answer reached the agent before the next prompt began.
    EXPECT_EQ(frame_order(dir),
              (std::vector<std::string>{"session/prompt", "answer 1", "session/prompt", "answer 2",
                                        "session/prompt", "answer 3"}));
    // Each turn: running, the tool call and its wait, running again once
    // answered, and the agent's end.
    std::vector<std::string> turn = {
        "session.status_running", "agent.tool_use", "session.status_idle requires_action",
        "session.status_running", "session.status_idle end_turn end_turn"};
    std::vector<std::string> expected;
    // The three turns produce identical five-event runs back to back.
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), turn.begin(), turn.end());
    EXPECT_EQ(summary(*live.session), expected);
  });
}

TEST(UserEventsEndpoint, AMessageDuringATurnSteersItWhenTheAgentSupportsSteering) {
  // The fake also answers _session/steering, so a message during the turn can be taken by the
  // agent.
  FakeDir dir(json{
      {"methods",
       {{"session/prompt", {{"until_cancel", true}, {"result", {{"stopReason", "cancelled"}}}}},
        {"_session/steering", {{"result", json::object()}}}}}});
  with_live_endpoint(
      dir, /*ready=*/true, /*steering=*/true, [&](Live& live) -> asio::awaitable<void> {
        EXPECT_EQ((co_await post(live, text_message("first"))).text(), std::string("200 [null]"));
        EXPECT_TRUE(
            co_await eventually_async([&] { return dir.received("session/prompt").size() == 1; }));
        // The second message is accepted with id 2 instead of being refused as in the test without
        // steering.
        EXPECT_EQ((co_await post(live, text_message("also", 2))).text(), std::string("200 [2]"));
        EXPECT_TRUE(co_await eventually_async(
            [&] { return dir.received("_session/steering").size() == 1; }));
        // The steering request carries the new prompt with idleBehavior "promptRequired" in its
        // _meta, for the fake's "sess_fake" session.
        EXPECT_EQ(dir.received("_session/steering").at(0)["params"],
                  (json{{"_meta", {{"steering", {{"idleBehavior", "promptRequired"}}}}},
                        {"prompt", json::array({{{"text", "also"}, {"type", "text"}}})},
                        {"sessionId", "sess_fake"}}));
        // Taken into the running turn: no event marks it.
        EXPECT_EQ(summary(*live.session), std::vector<std::string>{"session.status_running"});
        // Steering neither ended nor restarted the turn.
        EXPECT_TRUE(live.session->state.turn.running());
      });
}

}  // namespace
}  // namespace radu::agent

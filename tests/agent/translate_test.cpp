/*
 * Checks how adapter output becomes session events, along two routes that must agree. One feeds
 * parsed session/update params to translate_update. The other hands raw lines to
 * handle_adapter_line, which reads message chunks straight from their text. The tests also cover
 * permission requests, replies to waiting requests, unsupported client methods, the reader task
 * over a closed pipe and over the fake adapter, and the limits on long texts and never-ending
 * messages. Sessions run without an adapter; WiredSession points the ACP connection at a queue so
 * the frames a line makes the session send can be read back. events_of removes the fields that
 * append_events adds, so expected events can be written as fixed JSON.
 */
#include "agent/fake_adapter_fixture.hpp"
#include "agent/translate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <signal.h>
#include <unistd.h>

#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/config.hpp"
#include "agent/session/event_shapes.hpp"
#include "agent/session/events.hpp"
#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::shared_ptr<Session> make_session() {
  // Built without the fixture: "default" mode, no ledger, and room for 10000 events, so no case
  // loses events to retention.
  return std::make_shared<Session>(SessionInit{.id = "sesn_translate",
                                               .cwd = "/w/a",
                                               .system = "",
                                               .created_at = "2026-12-10T02:05:17.004Z",
                                               .ledger_root = std::nullopt,
                                               .permission_mode = "default",
                                               .retained_events = 10000});
}

// translate_update of `params` written compactly by the library and
// checked: the normal form of what an adapter may write.
void translate_params(Session& session, const json& params) {
  // dump writes the params compactly with each key once. That is the normal form the text route is
  // compared against, and it is valid JSON, so the check's result is dereferenced directly.
  const std::string text = params.dump();
  translate_update(session, *radu::json::check(text));
}

// Feeds one update, wrapped in the params of a session/update notification.
void feed(Session& session, const std::string& update) {
  // The update text is parsed first, so a malformed update fails here rather than in the
  // translation.
  translate_params(session, json{{"sessionId", "agent-session"}, {"update", json::parse(update)}});
}

// The retained events without what append_events adds (cursor, processed_at
// and the generated ids), as a JSON array.
json events_of(Session& session) {
  json out = json::array();
  // The lock is held across the whole read, as producers append under it.
  std::lock_guard guard(session.lock);
  for (const auto& logged : session.state.events.retained()) {
    json copy = logged->value();
    copy.erase("cursor");
    copy.erase("processed_at");
    // An id is dropped only in its generated form "sevt_<seq>". For example event 3 with id
    // "sevt_3" loses it, while a tool use whose id is "t1" keeps it.
    if (copy.at("id") == "sevt_" + std::to_string(logged->seq)) copy.erase("id");
    out.push_back(std::move(copy));
  }
  return out;
}

// Concatenates times copies of piece; zero copies give an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string message_chunk(const std::string& id, const std::string& text) {
  json update{{"sessionUpdate", "agent_message_chunk"},
              {"content", {{"type", "text"}, {"text", text}}}};
  // An empty id leaves messageId out of the chunk altogether, which is how the tests send chunks
  // without an id.
  if (!id.empty()) update["messageId"] = id;
  return update.dump();
}

std::string thought_chunk(const std::string& id, const std::string& text) {
  json update{{"sessionUpdate", "agent_thought_chunk"},
              {"content", {{"type", "text"}, {"text", text}}}};
  if (!id.empty()) update["messageId"] = id;
  return update.dump();
}

// Appends the turn's unfinished text, as the end of a turn does.
void end_turn(Session& session) {
  // collect_turn_messages takes the pending message and thought and clears them. Appending them
  // under the lock is what makes the unfinished text visible to events_of.
  std::lock_guard guard(session.lock);
  append_events(session, session.state, collect_turn_messages(session.state.turn.unsent()));
}

TEST(TranslateUpdate, EventsOfUpdateSequences) {
  struct Case {
    const char* what;
    std::vector<std::string> updates;
    bool end_turn;  // flush the unfinished text afterwards
    const char* expected;
  };
  // Rules the table pins down. Chunks gather until another message id begins, or until a thought,
  // a tool call or the end of the turn collects them. A pending tool call stays unannounced until
  // an update comes. A failed update puts rawOutput in the result and sets is_error. Diffs without
  // a path, contents without content, and non-object entries are dropped. Usage takes whole
  // non-negative numbers only, including 1000.0, and refuses 9e15 while taking 8.99e15. Titles
  // trim Unicode spaces as well. A non-array command list appends nothing.
  const std::vector<Case> cases = {
      {"chunks of one message id become one message when another id begins",
       {message_chunk("m1", "a"), message_chunk("m1", "b"), message_chunk("m1", "c"),
        message_chunk("m2", "d")},
       false,
       R"([{"content":[{"text":"abc","type":"text"}],"message_id":"m1","type":"agent.message"}])"},
      {"chunks without message id join one message without message_id",
       {message_chunk("", "x"), message_chunk("", "y")},
       true,
       R"([{"content":[{"text":"xy","type":"text"}],"type":"agent.message"}])"},
      {"a thought after message chunks appends the message first",
       {message_chunk("m1", "hello"), thought_chunk("m1", "hmm"), thought_chunk("m1", "!")},
       true,
       R"([{"content":[{"text":"hello","type":"text"}],"message_id":"m1","type":"agent.message"},
           {"content":[{"text":"hmm!","type":"text"}],"type":"agent.thinking"}])"},
      {"a message chunk after thought chunks appends the thought first",
       {thought_chunk("t1", "plan"), message_chunk("m1", "done")},
       true,
       R"([{"content":[{"text":"plan","type":"text"}],"type":"agent.thinking"},
           {"content":[{"text":"done","type":"text"}],"message_id":"m1","type":"agent.message"}])"},
      {"a chunk without text starts a message that gives no event while empty",
       {R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"image"}})",
        message_chunk("m2", "z")},
       true,
       R"([{"content":[{"text":"z","type":"text"}],"message_id":"m2","type":"agent.message"}])"},
      {"a tool call collects the unfinished text; pending status announces nothing",
       {message_chunk("m1", "let me look"),
        R"({"sessionUpdate":"tool_call","toolCallId":"t1","status":"pending","title":"Read"})"},
       false,
       R"([{"content":[{"text":"let me look","type":"text"}],"message_id":"m1","type":"agent.message"}])"},
      {"pending tool call, then completed update: tool_use allow, then tool_result",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t1","status":"pending","title":"Read a.txt",
            "kind":"read","rawInput":{"path":"a.txt"},"locations":[{"path":"/w/a.txt","line":3}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed",
            "content":[{"type":"content","content":{"type":"text","text":"file body"}}]})"},
       false,
       R"([{"evaluated_permission":"allow","id":"t1","input":{"path":"a.txt"},"kind":"read",
            "locations":[{"line":3,"path":"/w/a.txt"}],"name":"Read a.txt","title":"Read a.txt",
            "type":"agent.tool_use"},
           {"content":[{"text":"file body","type":"text"}],"tool_use_id":"t1","type":"agent.tool_result"}])"},
      {"a failed update marks the result as an error",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t2","status":"in_progress","name":"Bash"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"failed","rawOutput":"boom",
            "content":[{"type":"content","content":{"type":"text","text":"ignored"}}]})"},
       false,
       R"([{"evaluated_permission":"allow","id":"t2","input":{},"name":"Bash","type":"agent.tool_use"},
           {"content":[{"text":"boom","type":"text"}],"is_error":true,"tool_use_id":"t2","type":"agent.tool_result"}])"},
      {"a tool call that arrives completed gives only its tool_use",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t3","status":"completed","title":"Edit"})"},
       false,
       R"([{"evaluated_permission":"allow","id":"t3","input":{},"name":"Edit","title":"Edit","type":"agent.tool_use"}])"},
      {"an update for an unknown id without name fields is named tool with input null",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"t4","status":"in_progress"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t4","status":"in_progress","title":"later"})"},
       false,
       R"([{"evaluated_permission":"allow","id":"t4","input":null,"name":"tool","type":"agent.tool_use"}])"},
      {"a replacing tool call starts its record unannounced again",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t5","status":"in_progress","name":"A"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"t5","status":"in_progress","name":"B"})"},
       false,
       R"([{"evaluated_permission":"allow","id":"t5","input":{},"name":"A","type":"agent.tool_use"},
           {"evaluated_permission":"allow","id":"t5","input":{},"name":"B","type":"agent.tool_use"}])"},
      {"diffs of the record follow the text blocks of the result",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t6","status":"pending","name":"Write",
            "content":[{"type":"diff","path":"/w/b","newText":"new","oldText":null},
                       {"type":"diff","newText":"no path"},{"type":"content"},7]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t6","status":"completed",
            "content":[{"type":"content","content":{"type":"text","text":"ok"}},
                       {"type":"content","content":{"type":"image"}}]})"},
       false,
       R"([{"evaluated_permission":"allow","id":"t6","input":{},"name":"Write","type":"agent.tool_use"},
           {"content":[{"text":"ok","type":"text"},
                       {"new_text":"new","old_text":null,"path":"/w/b","type":"diff"}],
            "tool_use_id":"t6","type":"agent.tool_result"}])"},
      {"usage figures: fractions, negatives and missing keys are refused",
       {R"({"sessionUpdate":"usage_update","used":12.5,"size":100})",
        R"({"sessionUpdate":"usage_update","used":-3,"size":100})",
        R"({"sessionUpdate":"usage_update","size":100})",
        R"({"sessionUpdate":"usage_update","used":"5","size":100})",
        R"({"sessionUpdate":"usage_update","used":9e15,"size":100})",
        R"({"sessionUpdate":"usage_update","used":1000.0,"size":200000})",
        R"({"sessionUpdate":"usage_update","used":0,"size":8.99e15})"},
       false,
       R"([{"size":200000,"type":"session.context_updated","used":1000},
           {"size":8990000000000000,"type":"session.context_updated","used":0}])"},
      {"titles are trimmed; blank or non-text titles append nothing",
       {R"({"sessionUpdate":"session_info_update","title":" \t\u3000 "})",
        R"({"sessionUpdate":"session_info_update","title":7})",
        R"({"sessionUpdate":"session_info_update","title":"\u00a0 Fix the build\n"})"},
       false,
       R"([{"title":"Fix the build","type":"session.title_updated"}])"},
      {"commands: an empty list is reported; entries without a usable name are skipped",
       {R"({"sessionUpdate":"available_commands_update","availableCommands":[]})",
        R"({"sessionUpdate":"available_commands_update","availableCommands":{"name":"x"}})",
        R"({"sessionUpdate":"available_commands_update","availableCommands":[
            {"name":"  review ","description":"Review","input":{"hint":"file"}},
            {"name":"   "},{"name":3},"plain",
            {"name":"init","description":5,"input":{"hint":""}}]})"},
       false,
       R"([{"commands":[],"type":"session.commands_updated"},
           {"commands":[{"description":"Review","hint":"file","name":"review"},
                        {"description":"","name":"init"}],"type":"session.commands_updated"}])"},
      {"unknown kinds and malformed updates append nothing",
       {R"({"sessionUpdate":"plan","entries":[]})", R"({"sessionUpdate":5})", R"([1,2])",
        R"("agent_message_chunk")", R"({"sessionUpdate":"current_mode_update"})"},
       false,
       R"([])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same updates as parsed params, and as the adapter's lines, which
    // the session reader takes straight from their text.
    auto session = make_session();
    // The second session gets the same updates as whole lines, with sessionId written after
    // update. This checks that the text route does not depend on key order.
    auto from_lines = make_session();
    for (const std::string& update : c.updates) {
      feed(*session, update);
      // The line is built by pasting the update text unchanged, so both routes see the exact bytes
      // of the case.
      handle_adapter_line(*from_lines,
                          R"({"jsonrpc":"2.0","method":"session/update","params":{"update":)" +
                              update + R"(,"sessionId":"agent-session"}})");
    }
    // Only cases that leave text unfinished flush it, on both sessions alike.
    if (c.end_turn) {
      end_turn(*session);
      end_turn(*from_lines);
    }
    EXPECT_EQ(events_of(*session), json::parse(c.expected));
    EXPECT_EQ(events_of(*from_lines), json::parse(c.expected));
  }
}

// The live items of `receiver` as "<message id> <text>".
std::vector<std::string> live_items(rt::Broadcast<LiveText>::Receiver& receiver) {
  std::vector<std::string> out;
  // Drains the receiver without waiting. std::get throws on any item that is not LiveText, so an
  // unexpected kind fails the test.
  while (auto item = receiver.try_receive()) {
    const LiveText& text = std::get<LiveText>(*item);
    out.push_back(text.message_id + " " + text.text);
  }
  return out;
}

// The session reader takes a session/update line apart from its text; what
// it makes of a line must be what the classified line's params give once
// written again in normal form (compact, each key once, escapes undone).
TEST(HandleAdapterLine, UpdateLinesReadFromTheirTextAsFromTheirParams) {
  struct Case {
    const char* what;
    std::string line;
    const char* message;  // the message text at the end of the turn ("" for none)
  };
  // A shared fragment: a chunk's kind and message id, with its content left for each case to add.
  const std::string chunk = R"("sessionUpdate":"agent_message_chunk","messageId":"m1")";
  const auto line = [](const std::string& params) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":)" + params + "}";
  };
  // The cases cover where the text route is likely to diverge from the parsed one. Escaped
  // characters must be undone in keys as well as in the kind. A surrogate pair joins into one
  // 4-byte UTF-8 character. Skipped members may hold brackets and quotes inside strings. A
  // repeated member takes its last value at every level. A later non-string method turns the line
  // into something other than an update, and an id makes it a request. An update of another kind
  // goes through the parsed route even if it carries a text.
  const std::vector<Case> cases = {
      {"plain", line(R"({"update":{)" + chunk + R"(,"content":{"type":"text","text":"hi"}}})"),
       "hi"},
      {"escapes in the text, a backslash just before the closing quote",
       line(R"({"update":{)" + chunk +
            R"(,"content":{"text":"a\"b\\ \n\u00e9\ud83d\ude00 end\\"}}})"),
       "a\"b\\ \n\xc3\xa9\xf0\x9f\x98\x80 end\\"},
      {"escaped key names and kind",
       line(R"({"upd\u0061te":{"sessionUpdat\u0065":"agent_message\u005fchunk",)"
            R"("messageId":"m\u0031","cont\u0065nt":{"t\u0065xt":"esc"}}})"),
       "esc"},
      {"space everywhere",
       " { \"method\" : \"session/update\" ,\t\"params\" : { \"update\" : { \"sessionUpdate\" : "
       "\"agent_message_chunk\" , \"messageId\" : \"m1\" , \"content\" : { \"text\" : \"sp\" } } "
       "} } \r",
       "sp"},
      {"skipped members hold brackets, quotes and numbers",
       line(R"({"_meta":{"a":["}",{"b":"]\"{"}],"n":-1.5e+3,"t":true,"z":null},"update":{)" +
            chunk + R"(,"x":[[],{}],"content":{"k":[1,{"text":"no"}],"text":"deep"}},"y":[]})"),
       "deep"},
      {"the last of repeated members wins at every level",
       R"({"method":"other","params":{"update":{)" + chunk +
           R"(,"content":{"text":"first params"}}},"method":"session/update","params":{"update":{)" +
           chunk +
           R"(,"content":{"text":"no"}},"update":{"sessionUpdate":"tool_call","sessionUpdate":)"
           R"("agent_message_chunk","messageId":7,"messageId":"m1","content":{"text":"no"},)"
           R"("content":{"text":"x","text":"last"}}}})",
       "last"},
      {"a later method that is no text makes the line a response to nothing",
       R"({"method":"session/update","params":{"update":{)" + chunk +
           R"(,"content":{"text":"x"}}},"method":5})",
       ""},
      {"a later content without text drops the text",
       line(R"({"update":{)" + chunk + R"(,"content":{"text":"x"},"content":[{"text":"y"}]}})"),
       ""},
      {"a text that is no string",
       line(R"({"update":{)" + chunk + R"(,"content":{"text":["x"]}}})"), ""},
      {"an update that is no object", line(R"({"update":"agent_message_chunk"})"), ""},
      {"params that are no object", line(R"(["update"])"), ""},
      {"an id makes it a request",
       R"({"id":1,"method":"session/update","params":{"update":{)" + chunk +
           R"(,"content":{"text":"x"}}}})",
       ""},
      {"another kind goes through the parsed update",
       line(R"({"update":{"sessionUpdate":"usage_update","used":1,"size":2,)"
            R"("content":{"text":"x"}}})"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto from_text = make_session();
    auto from_params = make_session();
    // Subscribing before the line is handled lets the receivers catch the live item the chunk
    // sends.
    auto live_text = from_text->live.subscribe();
    auto live_params = from_params->live.subscribe();
    handle_adapter_line(*from_text, c.line);
    // The classified line's params stand in for what a parsed-only reader would have translated.
    // Only a session/update notification is fed to the second session.
    IncomingMessage message = read_adapter_line(c.line);
    if (auto* notification = std::get_if<IncomingNotification>(&message))
      if (notification->method == "session/update")
        translate_params(*from_params, notification->params.to_nlohmann());
    // Ending the turn flushes any pending text, so the message text can be compared even when no
    // other id arrived.
    end_turn(*from_text);
    end_turn(*from_params);
    const json events = events_of(*from_text);
    EXPECT_EQ(events, events_of(*from_params));
    std::string message_text;
    // The first content block of each agent.message is joined; an empty result means no message
    // was made.
    for (const json& event : events)
      if (event["type"] == "agent.message") message_text += event["content"][0]["text"];
    EXPECT_EQ(message_text, c.message);
    const std::vector<std::string> live = live_items(live_text);
    EXPECT_EQ(live, live_items(live_params));
    // No message text must mean no live item. Otherwise there must be exactly one live item, under
    // "m1", with the whole text.
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(live.empty());
    } else {
      EXPECT_EQ(live, std::vector<std::string>{"m1 " + std::string(c.message)});
    }
  }
}

TEST(TranslateUpdate, ParamsWithoutAnUpdateChangeNothing) {
  auto session = make_session();
  translate_params(*session, json::parse(R"({"sessionId":"s"})"));
  translate_params(*session, json::parse(R"([{"update":{"sessionUpdate":"usage_update"}}])"));
  translate_params(*session, json(nullptr));
  translate_update(*session, radu::json::RawValue());
  // Sequence numbers start at 1, so next_seq still being 1 shows that none of these inputs
  // appended anything.
  EXPECT_EQ(session->state.events.next_seq(), 1u);
}

TEST(TranslateUpdate, LongTextsAreCutExceptTheMessage) {
  // 3-byte characters, so 65536 falls inside one and the cut must back off.
  const std::string long_text = repeat("\u20ac", 70000 / 3 + 1);
  ASSERT_GT(long_text.size(), 70000u);
  // 65535 is 21845 whole characters, so the cut backs off one byte from 65536 and then adds the
  // marker.
  const std::string cut = long_text.substr(0, 65535) + "\n[truncated]";

  auto session = make_session();
  feed(*session, thought_chunk("t", long_text));
  // The message is not an event yet: it stays pending until the tool call below collects it. That
  // is why the title comes before it in the events.
  feed(*session, message_chunk("m", long_text));
  feed(*session, json{{"sessionUpdate", "session_info_update"}, {"title", long_text}}.dump());
  // With no name field, the tool use's name falls back to the title; the checks below show the
  // name is not cut.
  feed(*session, json{{"sessionUpdate", "tool_call"},
                      {"toolCallId", "c"},
                      {"status", "in_progress"},
                      {"title", long_text},
                      {"content", {{{"type", "diff"}, {"path", "/p"}, {"newText", long_text}}}}}
                     .dump());
  // This completed update's rawOutput becomes the result's first text block. The diff taken from
  // the tool call comes after it.
  feed(*session, json{{"sessionUpdate", "tool_call_update"},
                      {"toolCallId", "c"},
                      {"status", "completed"},
                      {"rawOutput", long_text}}
                     .dump());
  json events = events_of(*session);
  ASSERT_EQ(events.size(), 5u) << events.dump();
  EXPECT_EQ(events[0]["type"], "agent.thinking");
  // The thought is cut when its part becomes an event; the message text never is.
  EXPECT_EQ(events[0]["content"][0]["text"], cut);
  EXPECT_EQ(events[1]["type"], "session.title_updated");
  EXPECT_EQ(events[1]["title"], cut);
  EXPECT_EQ(events[2]["type"], "agent.message");
  EXPECT_EQ(events[2]["content"][0]["text"], long_text);
  EXPECT_EQ(events[3]["type"], "agent.tool_use");
  EXPECT_EQ(events[3]["title"], cut);
  EXPECT_EQ(events[3]["name"], long_text);
  EXPECT_EQ(events[4]["content"][0]["text"], cut);
  EXPECT_EQ(events[4]["content"][1]["new_text"], cut);

  // A text of exactly 65536 bytes is kept whole, and one more byte makes it cut to 65536 with the
  // marker.
  EXPECT_EQ(cut_text(std::string(65536, 'a')), std::string(65536, 'a'));
  EXPECT_EQ(cut_text(std::string(65537, 'a')), std::string(65536, 'a') + "\n[truncated]");
}

TEST(TranslateUpdate, CommandsStopAtTwoHundredAndCutTextsByCharacter) {
  json commands = json::array();
  // The blank first entry is skipped before counting, so the 200 kept are c0 to c199.
  commands.push_back({{"name", " \t"}});  // skipped, does not count
  for (int i = 0; i < 250; ++i) commands.push_back({{"name", "c" + std::to_string(i)}});
  // Index 1 holds c0. Its 301 two-byte characters are cut to 300 characters, or 600 bytes, with no
  // marker added, which shows the cut counts characters.
  commands[1]["description"] = repeat("\u00e9", 301);
  commands[1]["input"] = {{"hint", repeat("h", 400)}};
  auto session = make_session();
  feed(
      *session,
      json{{"sessionUpdate", "available_commands_update"}, {"availableCommands", commands}}.dump());
  json events = events_of(*session);
  ASSERT_EQ(events.size(), 1u);
  const json& listed = events[0]["commands"];
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed[0]["name"], "c0");
  EXPECT_EQ(listed[199]["name"], "c199");
  EXPECT_EQ(listed[0]["description"], repeat("\u00e9", 300));
  EXPECT_EQ(listed[0]["hint"], repeat("h", 300));
  // c1 has no input at all, so its entry carries no hint key.
  EXPECT_FALSE(listed[1].contains("hint"));
}

TEST(TranslateUpdate, ToolNameAndMergeRules) {
  struct NameCase {
    const char* update;
    const char* name;
  };
  // Precedence: the _meta tool name when it is a string, then name when it is a string (even an
  // empty one), then title when it is a string, and "tool" otherwise, also for a non-object.
  const NameCase names[] = {
      {R"({"_meta":{"claudeCode":{"toolName":"Bash"}},"name":"n","title":"t"})", "Bash"},
      {R"({"_meta":{"claudeCode":{"toolName":5}},"name":"n","title":"t"})", "n"},
      {R"({"_meta":{"claudeCode":"Bash"},"name":"","title":"t"})", ""},
      {R"({"name":7,"title":"t"})", "t"},
      {R"({"title":null})", "tool"},
      {R"([])", "tool"},
  };
  for (const NameCase& c : names) EXPECT_EQ(tool_name(json::parse(c.update)), c.name) << c.update;

  ToolCallRecord record;
  record.input = json{{"kept", true}};
  record.title = "first";
  record.kind = "read";
  // None of these replace what is set: an empty-object rawInput, an empty title and a non-string
  // kind are ignored.
  merge_tool_update(record, json::parse(R"({"rawInput":{},"title":"","kind":7,"locations":[],
                                            "content":[{"type":"content"}]})"));
  EXPECT_EQ(record.input, json({{"kept", true}}));
  EXPECT_EQ(record.title, "first");
  EXPECT_EQ(record.kind, "read");
  // A null rawInput is ignored too. Locations without a path, and entries that are not objects,
  // are dropped.
  merge_tool_update(record, json::parse(R"({"rawInput":null,"locations":[{"line":1}, "x"]})"));
  EXPECT_EQ(record.input, json({{"kept", true}}));
  EXPECT_TRUE(record.locations.empty());
  // An array rawInput does replace the input. A location keeps its line only when the line is a
  // non-negative integer; 2.0, -1 and "5" lose the line but keep the path.
  merge_tool_update(record, json::parse(R"({"rawInput":[],"title":"second","kind":"edit",
      "locations":[{"path":"/a","line":4},{"path":"/b","line":-1},{"path":"/c","line":2.0},
                   {"path":"/d","line":"5"},{"path":"/e"}]})"));
  EXPECT_EQ(record.input, json::array());
  EXPECT_EQ(record.title, "second");
  EXPECT_EQ(record.kind, "edit");
  EXPECT_EQ(json(record.locations),
            json::parse(R"([{"line":4,"path":"/a"},{"path":"/b"},{"path":"/c"},{"path":"/d"},
                            {"path":"/e"}])"));
}

TEST(TranslateUpdate, LiveChannelCarriesEachChunkWithIdAndText) {
  auto session = make_session();
  // Live items go only to current subscribers; nothing is kept for later ones.
  feed(*session, message_chunk("m0", "unheard"));  // nobody subscribed yet
  auto receiver = session->live.subscribe();
  for (const char* text : {"a", "b", "c"}) feed(*session, message_chunk("m1", text));
  feed(*session, message_chunk("m2", "d"));
  // Of these, only message chunks with an id and non-empty text are carried. An empty text, a
  // missing id, a thought and a plan update send nothing live.
  feed(*session, message_chunk("m2", ""));  // empty text: nothing live
  feed(*session, message_chunk("", "no id"));
  feed(*session, thought_chunk("m3", "thought"));
  feed(*session, R"({"sessionUpdate":"plan","messageId":"m4","content":{"text":"x"}})");

  std::vector<std::pair<std::string, std::string>> received;
  while (auto item = receiver.try_receive()) {
    auto* live = std::get_if<LiveText>(&*item);
    ASSERT_NE(live, nullptr);
    received.emplace_back(live->message_id, live->text);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"m1", "a"}, {"m1", "b"}, {"m1", "c"}, {"m2", "d"}};
  EXPECT_EQ(received, expected);
}

TEST(TranslateUpdate, ErrorEventAndCollectedMessages) {
  EXPECT_EQ(error_event("the local agent process exited"),
            json::parse(R"({"error":{"message":"the local agent process exited",
                "retry_status":{"type":"terminal"},"type":"unknown_error"},"type":"session.error"})"));

  TurnAccumulator turn;
  EXPECT_TRUE(collect_turn_messages(turn).empty());
  // An empty message text gives no event, yet it is still cleared along with the thought.
  turn.message = PendingText{"m", ""};
  turn.thinking = PendingText{"", "why"};
  auto events = collect_turn_messages(turn);
  EXPECT_EQ(json(events),
            json::parse(R"([{"content":[{"text":"why","type":"text"}],"type":"agent.thinking"}])"));
  EXPECT_FALSE(turn.message);
  EXPECT_FALSE(turn.thinking);
}

// Records the answers a permission request gets.
struct Answers {
  std::vector<std::pair<json, json>> sent;
  // The callback captures this, so the Answers must outlive every request that was handed it.
  AnswerAgent fn() {
    return [this](const json& id, json result) { sent.emplace_back(id, std::move(result)); };
  }
};

void request_permission(Session& session, Answers& answers, json request_id,
                        const std::string& params) {
  handle_permission_request(session, request_id, json::parse(params), answers.fn());
}

const char* kOptions =
    R"([{"kind":"allow_once","name":"Allow","optionId":"allow"},
        {"kind":"reject_once","name":"Reject","optionId":"reject"}])";

// The pending message is flushed first. The unannounced tool call is announced with "ask". The
// idle status names the call in event_ids, and no answer is sent until a choice is made.
TEST(PermissionRequest, UnannouncedToolCallGetsToolUseAskThenRequiresAction) {
  auto session = make_session();
  Answers answers;
  feed(*session, message_chunk("m1", "I need to run this"));
  request_permission(*session, answers, 4,
                     std::string(R"({"sessionId":"s","toolCall":{"toolCallId":"t1","title":"rm x",
                         "kind":"execute","rawInput":{"command":"rm x"}},"options":)") +
                         kOptions + "}");
  EXPECT_TRUE(answers.sent.empty());
  EXPECT_EQ(events_of(*session), json::parse(R"([
      {"content":[{"text":"I need to run this","type":"text"}],"message_id":"m1","type":"agent.message"},
      {"evaluated_permission":"ask","id":"t1","input":{"command":"rm x"},"kind":"execute",
       "name":"rm x","title":"rm x","type":"agent.tool_use"},
      {"stop_reason":{"event_ids":["t1"],"type":"requires_action"},"type":"session.status_idle"}])"));
  std::lock_guard guard(session->lock);
  EXPECT_EQ(session->state.events.status(), "idle");
  const auto& pending = session->state.confirmations;
  ASSERT_EQ(pending.size(), 1u);
  // The confirmation is keyed by tool call id and keeps the request id and options for the later
  // answer.
  EXPECT_EQ(pending.at("t1").request_id, 4);
  EXPECT_EQ(json(pending.at("t1").options), json::parse(kOptions));
  EXPECT_TRUE(session->state.tool_calls.at("t1").announced);
}

// Because the tool call was already announced, the request adds only the idle status. Options that
// are not an array are stored as empty.
TEST(PermissionRequest, AnnouncedToolCallGetsOnlyRequiresAction) {
  auto session = make_session();
  Answers answers;
  feed(*session,
       R"({"sessionUpdate":"tool_call","toolCallId":"t1","status":"in_progress","name":"Bash"})");
  request_permission(*session, answers, "req-1",
                     R"({"toolCall":{"toolCallId":"t1","title":"other"},"options":{}})");
  json events = events_of(*session);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "agent.tool_use");
  EXPECT_EQ(events[1], json::parse(R"({"stop_reason":{"event_ids":["t1"],
                                       "type":"requires_action"},"type":"session.status_idle"})"));
  std::lock_guard guard(session->lock);
  EXPECT_TRUE(session->state.confirmations.at("t1").options.empty());
  EXPECT_EQ(session->state.confirmations.at("t1").request_id, "req-1");
  // The request's tool call was merged into the record.
  EXPECT_EQ(session->state.tool_calls.at("t1").title, "other");
  EXPECT_EQ(session->state.tool_calls.at("t1").name, "Bash");
}

TEST(PermissionRequest, ToolCallWithoutTextIdIsCancelledAtOnce) {
  // None of these gives a text toolCallId, so each is answered "cancelled" at once and nothing is
  // recorded.
  const char* params[] = {
      R"({"options":[]})",
      R"({"toolCall":null})",
      R"({"toolCall":"t1"})",
      R"({"toolCall":{"toolCallId":5}})",
      R"({"toolCall":{"title":"x"}})",
      R"([{"toolCall":{"toolCallId":"t1"}}])",
  };
  for (const char* p : params) {
    SCOPED_TRACE(p);
    auto session = make_session();
    Answers answers;
    request_permission(*session, answers, 9, p);
    ASSERT_EQ(answers.sent.size(), 1u);
    EXPECT_EQ(answers.sent[0].first, 9);
    EXPECT_EQ(answers.sent[0].second, json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
    EXPECT_EQ(events_of(*session), json::array());
    EXPECT_TRUE(session->state.confirmations.empty());
  }
}

// The empty string is a valid key. A second request for the same id cancels the first's request id
// and replaces its entry. It announces nothing new but appends another idle status.
TEST(PermissionRequest, EmptyIdIsAnOrdinaryKeyAndASecondRequestCancelsTheFirst) {
  auto session = make_session();
  Answers answers;
  request_permission(*session, answers, 1, R"({"toolCall":{"toolCallId":""}})");
  EXPECT_TRUE(answers.sent.empty());
  request_permission(*session, answers, 2, R"({"toolCall":{"toolCallId":""},"options":[1]})");
  ASSERT_EQ(answers.sent.size(), 1u);
  EXPECT_EQ(answers.sent[0].first, 1);
  EXPECT_EQ(answers.sent[0].second, cancelled_outcome());

  json events = events_of(*session);
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[0], json::parse(R"({"evaluated_permission":"ask","id":"","input":null,
                                       "name":"tool","type":"agent.tool_use"})"));
  EXPECT_EQ(events[1]["stop_reason"]["event_ids"], json::array({""}));
  EXPECT_EQ(events[2]["stop_reason"]["event_ids"], json::array({""}));
  const auto& pending = session->state.confirmations;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.at("").request_id, 2);
  EXPECT_EQ(json(pending.at("").options), json::array({1}));
}

TEST(PermissionRequest, EndedSessionNeitherRecordsNorAnswers) {
  auto session = make_session();
  // Ending the session before the request means it is neither announced, recorded nor answered.
  session->state.events.end();
  Answers answers;
  request_permission(*session, answers, 3, R"({"toolCall":{"toolCallId":"t1"}})");
  EXPECT_TRUE(answers.sent.empty());
  EXPECT_EQ(events_of(*session), json::array());
  EXPECT_TRUE(session->state.confirmations.empty());
}

TEST(PermissionRequest, Outcomes) {
  EXPECT_EQ(cancelled_outcome().dump(), R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_EQ(selected_outcome("allow").dump(),
            R"({"outcome":{"optionId":"allow","outcome":"selected"}})");
}

// A session whose ACP connection writes into a queue the test reads.
struct WiredSession {
  // The session is made by the member initialiser before the constructor runs, so the connection
  // can be put on it there.
  std::shared_ptr<Session> session = make_session();
  AcpLineQueue queue;
  WiredSession() { session->acp = std::make_shared<AcpConnection>(queue.sender()); }
  std::vector<json> frames() {
    std::vector<json> out;
    // Takes every line queued so far and parses each, so a frame that is not JSON throws.
    for (const std::string& line : queue.take_all()) out.push_back(json::parse(line));
    return out;
  }
};

TEST(HandleAdapterLine, AnswersRequestsAndTranslatesUpdates) {
  struct Case {
    const char* line;
    const char* frames;  // what the session sends back
    std::size_t events;  // how many events the line appends
  };
  // Client methods the session does not serve get -32601, even when the id is null. A permission
  // request without a usable id is cancelled on the wire. A valid one sends nothing and appends
  // its tool use and idle status. An update carrying an id counts as a request and is refused. A
  // notification of another method, a reply nobody waits for, and text that is not JSON are all
  // dropped silently.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":9,"method":"fs/read_text_file","params":{}})",
       R"([{"error":{"code":-32601,"message":"method not found"},"id":9,"jsonrpc":"2.0"}])", 0},
      {R"({"id":null,"method":"terminal/create"})",
       R"([{"error":{"code":-32601,"message":"method not found"},"id":null,"jsonrpc":"2.0"}])", 0},
      {R"({"id":"p1","method":"session/request_permission","params":{"toolCall":{}}})",
       R"([{"id":"p1","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}}])", 0},
      {R"({"id":"p2","method":"session/request_permission","params":{"toolCall":{"toolCallId":"t"}}})",
       R"([])", 2},
      {R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"usage_update","used":1,"size":2}}})",
       R"([])", 1},
      {R"({"method":"session/update","params":{"sessionId":"s"}})", R"([])", 0},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"usage_update","used":1,"size":2}},"id":4})",
       R"([{"error":{"code":-32601,"message":"method not found"},"id":4,"jsonrpc":"2.0"}])", 0},
      {R"({"method":"session/other","params":{"update":{"sessionUpdate":"usage_update","used":1,"size":2}}})",
       R"([])", 0},
      {R"({"id":77,"result":{"ok":true}})", R"([])", 0},
      {"not json", R"([])", 0},
      {"", R"([])", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WiredSession wired;
    handle_adapter_line(*wired.session, c.line);
    EXPECT_EQ(json(wired.frames()), json::parse(c.frames));
    // Sequences start at 1, so next_seq minus one is the number of events appended.
    EXPECT_EQ(wired.session->state.events.next_seq() - 1, c.events);
  }
}

TEST(HandleAdapterLine, SecondPermissionRequestCancelsTheFirstOnTheWire) {
  WiredSession wired;
  const std::string request =
      R"({"id":ID,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"t1"}}})";
  for (const char* id : {"1", "2"}) {
    std::string line = request;
    // Swaps the placeholder for the id's text, giving ids 1 and 2 as JSON numbers.
    line.replace(line.find("ID"), 2, id);
    handle_adapter_line(*wired.session, line);
  }
  EXPECT_EQ(
      json(wired.frames()),
      json::parse(R"([{"id":1,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}}])"));
  // Only the first request was answered; the second now holds the confirmation.
  EXPECT_EQ(wired.session->state.confirmations.at("t1").request_id, 2);
}

TEST(HandleAdapterLine, ResponsesReachTheirWaitingRequest) {
  WiredSession wired;
  auto [sender, receiver] = rt::OneShot<AcpReply>::make();
  // Registers a waiter for request id 3, as a sent request would.
  wired.session->acp->pending.emplace(3, std::move(sender));
  handle_adapter_line(*wired.session, R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})");
  std::optional<AcpReply> reply = receiver.try_receive();
  ASSERT_TRUE(reply.has_value());
  // The outer check is that a reply arrived; the inner one is that it carries a result rather than
  // an error.
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ(**reply, json({{"ok", true}}));
  EXPECT_TRUE(wired.frames().empty());
  EXPECT_EQ(wired.session->state.events.next_seq(), 1u);
}

// A session/update notification line carrying `update`.
std::string update_line(const std::string& update) {
  return json{{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params", {{"sessionId", "s"}, {"update", json::parse(update)}}}}
      .dump();
}

// The reader over a pipe that already holds the adapter's whole output and
// is closed: every line is handled in order, then the end of the output
// ends the session and raises its stop signal.
TEST(ReaderTask, HandlesEveryLineThenRecordsTheAdapterExit) {
  rt::Runtime runtime = test_support::make_runtime();
  WiredSession wired;
  auto [sender, receiver] = rt::OneShot<AcpReply>::make();
  wired.session->acp->pending.emplace(1, std::move(sender));
  // The output mixes endings: "\n", then "\r\n" after the second chunk, which must still join into
  // "hello". It also holds an error reply for the waiting request 1, a line that is not JSON, an
  // unsupported request with id 5, and a pending tool call that announces nothing. The last line
  // has no newline and must still be read.
  const std::string output =
      update_line(message_chunk("m1", "hel")) + "\n" + update_line(message_chunk("m1", "lo")) +
      "\r\n" +
      R"({"id":1,"error":{"code":-1,"message":"nope"}})"
      "\n"
      "garbage\n"
      R"({"id":5,"method":"fs/write_text_file","params":{}})"
      "\n" +
      json{{"method", "session/update"},
           {"params",
            {{"update",
              {{"sessionUpdate", "tool_call"}, {"toolCallId", "t"}, {"status", "pending"}}}}}}
          .dump() +
      "\n" + update_line(thought_chunk("", "last words, no newline"));
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  ASSERT_EQ(::write(pipe->write.get(), output.data(), output.size()),
            static_cast<ssize_t>(output.size()));
  // Closing the write end means the reader meets end of output right after the data.
  pipe->write.reset();
  // release hands the descriptor to the stream, which then owns and closes it.
  boost::asio::posix::stream_descriptor stream(runtime.executor(), pipe->read.release());
  runtime.run(reader_task(wired.session, AdapterOutput(std::move(stream))));

  std::optional<AcpReply> reply = receiver.try_receive();
  ASSERT_TRUE(reply.has_value());
  // An error reply reaches the waiter as the error's message.
  EXPECT_EQ(*reply, AcpReply(std::unexpected(std::string("nope"))));
  EXPECT_EQ(
      json(wired.frames()),
      json::parse(
          R"([{"error":{"code":-32601,"message":"method not found"},"id":5,"jsonrpc":"2.0"}])"));
  // The thought line collects the message. At the end of output the thought is flushed, then the
  // exit error and the retries_exhausted idle status are appended.
  EXPECT_EQ(events_of(*wired.session), json::parse(R"([
      {"content":[{"text":"hello","type":"text"}],"message_id":"m1","type":"agent.message"},
      {"content":[{"text":"last words, no newline","type":"text"}],"type":"agent.thinking"},
      {"error":{"message":"the local agent process exited","retry_status":{"type":"terminal"},
                "type":"unknown_error"},"type":"session.error"},
      {"stop_reason":{"type":"retries_exhausted"},"type":"session.status_idle"}])"));
  std::lock_guard guard(wired.session->lock);
  EXPECT_TRUE(wired.session->state.events.ended());
  EXPECT_EQ(wired.session->state.events.status(), "terminated");
  EXPECT_TRUE(wired.session->stop.raised());
}

asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  // Yields to the executor three times, so handlers already queued run before the run's result is
  // returned.
  for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
}

struct FakeRun {
  bool started = false;
  bool ended = false;
  bool adapter_reaped = false;
};

// Runs a session on the fake adapter in `dir` until the session has ended
// and the adapter has been reaped.
asio::awaitable<FakeRun> run_on_fake_adapter(std::shared_ptr<Session> session, std::string dir) {
  FakeRun run;
  auto ex = co_await asio::this_coro::executor;
  auto handles = spawn_adapter(ex, testing::fake_config(), dir);
  // If spawning fails the result stays all false, and the test's first assertion reports it.
  if (!handles) co_return run;
  run.started = true;
  // The pid is read before the child is moved into the adapter tasks, so reaping can still be
  // checked afterwards.
  const pid_t pid = *handles->child.pid();
  session->acp = std::make_shared<AcpConnection>(std::move(handles->writer));
  start_adapter_tasks(session, std::move(handles->child), std::move(handles->output));
  run.ended = co_await test_support::eventually_async([&] {
    std::lock_guard guard(session->lock);
    return session->state.events.ended();
  });
  run.adapter_reaped = co_await test_support::eventually_async(
      [pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  co_await settle();
  co_return run;
}

// An adapter that reports, asks, and then closes its output but runs on:
// the reader handles every line in order, answers what it must, and at the
// end of the output ends the session and has the adapter stopped.
TEST(ReaderTask, AdapterThatClosesItsOutputIsRecordedAndStopped) {
  // With exit_on_stdin_end false the fake outlives its input, so only the session can stop it.
  // Requests marked wait hold the script until they are answered. The two permissions share a tool
  // call id. close_stdout ends the output while the process runs on.
  const json script = {
      {"exit_on_stdin_end", false},
      {"start", json::array({
                    {{"update", json::parse(message_chunk("m1", "hel"))}},
                    {{"update", json::parse(message_chunk("m1", "lo"))}},
                    {{"request", {{"method", "fs/read_text_file"}, {"params", json::object()}}},
                     {"id", 7},
                     {"wait", true}},
                    {{"permission", {{"toolCallId", "t1"}, {"title", "rm"}}}, {"id", "p1"}},
                    {{"permission", {{"toolCallId", "t1"}}}, {"id", "p2"}},
                    {{"update", json::parse(thought_chunk("", "bye"))}},
                    {{"request", {{"method", "terminal/create"}}}, {"id", 8}, {"wait", true}},
                    {{"close_stdout", true}},
                })}};
  testing::FakeDir dir(script);

  rt::Runtime runtime = test_support::make_runtime();
  auto session = make_session();
  FakeRun run = runtime.run(run_on_fake_adapter(session, dir.path()));
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(run.ended);
  EXPECT_TRUE(run.adapter_reaped);  // stopped although it never exited itself

  // p2 replaces p1, so p1 is cancelled and a second idle status is added. p2's confirmation is
  // dropped at the end without an answer. The thought collects the message.
  EXPECT_EQ(events_of(*session), json::parse(R"([
      {"content":[{"text":"hello","type":"text"}],"message_id":"m1","type":"agent.message"},
      {"evaluated_permission":"ask","id":"t1","input":null,"name":"rm","title":"rm",
       "type":"agent.tool_use"},
      {"stop_reason":{"event_ids":["t1"],"type":"requires_action"},"type":"session.status_idle"},
      {"stop_reason":{"event_ids":["t1"],"type":"requires_action"},"type":"session.status_idle"},
      {"content":[{"text":"bye","type":"text"}],"type":"agent.thinking"},
      {"error":{"message":"the local agent process exited","retry_status":{"type":"terminal"},
                "type":"unknown_error"},"type":"session.error"},
      {"stop_reason":{"type":"retries_exhausted"},"type":"session.status_idle"}])"));
  {
    std::lock_guard guard(session->lock);
    EXPECT_EQ(session->state.events.status(), "terminated");
    EXPECT_TRUE(session->state.confirmations.empty());
  }

  // answers.jsonl holds what the fake received back, in order. There is no entry for p2.
  const std::vector<json> answers = test_support::read_json_lines(dir.file("answers.jsonl"));
  EXPECT_EQ(json(answers), json::parse(R"([
      {"error":{"code":-32601,"message":"method not found"},"id":7,"jsonrpc":"2.0"},
      {"id":"p1","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}},
      {"error":{"code":-32601,"message":"method not found"},"id":8,"jsonrpc":"2.0"}])"));
}

// `piece` `times` over, built by doubling (these texts run to MiB).
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out(piece);
  out.reserve(piece.size() * times);
  while (out.size() * 2 <= piece.size() * times) out += out;
  out.append(out, 0, piece.size() * times - out.size());
  return out;
}

// A session/update line of an agent_message_chunk of `id`, written
// straight: `text` needs no escapes.
std::string chunk_line(const std::string& id, const std::string& text) {
  // The text is pasted into the line as is; a quote or backslash in it would change the line.
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
         R"({"sessionUpdate":"agent_message_chunk","messageId":")" +
         id + R"(","content":{"type":"text","text":")" + text + R"("}}}})";
}

// The texts of the retained events of `type`, in order.
std::vector<std::string> texts_of(Session& session, const std::string& type) {
  std::vector<std::string> out;
  std::lock_guard guard(session.lock);
  for (const auto& logged : session.state.events.retained())
    if (logged->value().at("type") == type)
      out.push_back(logged->value().at("content").at(0).at("text").get<std::string>());
  return out;
}

// Chunks of one message id that never end (no turn runs, no other id
// comes) are taken in parts: whenever the pending text reaches
// kMaxPendingText, the part up to the bound (backing off to a character
// boundary) becomes its agent.message under the message id, and the rest
// gathers on. Nothing is lost: the parts and what is pending at the end
// make the text sent. Through the reader's line handling, as an adapter
// sends them (a part is 8 MiB, so these cases send some tens of MiB).
TEST(HandleAdapterLine, AMessageThatNeverEndsIsTakenInBoundedParts) {
  // The bound is 8 MiB, which is 8388608 bytes.
  ASSERT_EQ(kMaxPendingText, std::size_t{8} << 20);
  struct Case {
    std::string name;
    std::string piece;   // repeated to make each chunk
    std::size_t pieces;  // per chunk
    std::size_t chunks;
    std::vector<std::size_t> parts;  // the sizes of the parts taken
  };
  // For the 3-byte case: 333333 characters make 999999 bytes per chunk, so 9 chunks make 8999991
  // bytes. The bound of 8388608 would split a character, so 8388606 bytes are taken and 611385
  // stay pending.
  const std::vector<Case> cases = {
      // 16 MiB in chunks of 1 MiB: two whole parts, nothing left.
      {"ASCII", "x", std::size_t{1} << 20, 16, {kMaxPendingText, kMaxPendingText}},
      // 3-byte characters: 8 MiB falls inside one, the part backs off two
      // bytes and that character begins what is pending.
      {"3-byte characters", "\u20ac", 333333, 9, {kMaxPendingText - 2}},
      // One chunk of 17 MiB: two parts at once, 1 MiB pending.
      {"one chunk beyond two parts",
       "y",
       std::size_t{17} << 20,
       1,
       {kMaxPendingText, kMaxPendingText}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WiredSession wired;
    Session& session = *wired.session;
    const std::string chunk = repeated(c.piece, c.pieces);
    const std::string line = chunk_line("m1", chunk);
    // The largest pending size seen after any line must stay below the bound. That shows each part
    // is taken in the same call that reaches the bound.
    std::size_t most_pending = 0;
    for (std::size_t i = 0; i < c.chunks; ++i) {
      handle_adapter_line(session, line);
      std::lock_guard guard(session.lock);
      const auto& pending = session.state.turn.unsent().message;
      // The pending message survives a part being taken, still under "m1", even when nothing of it
      // is left.
      ASSERT_TRUE(pending.has_value());
      EXPECT_EQ(pending->message_id, "m1");
      most_pending = std::max(most_pending, pending->text.size());
    }
    EXPECT_LT(most_pending, kMaxPendingText);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const std::string& text : texts_of(session, "agent.message")) {
      // Backing off to a character boundary keeps every part valid UTF-8.
      EXPECT_TRUE(utf8::valid(text));
      sizes.push_back(text.size());
      joined += text;
    }
    EXPECT_EQ(sizes, c.parts);
    {
      std::lock_guard guard(session.lock);
      for (const auto& logged : session.state.events.retained())
        EXPECT_EQ(logged->value().at("message_id"), "m1");
      // What remains pending completes the text; the check above established that it is present.
      joined += session.state.turn.unsent().message->text;
    }
    EXPECT_EQ(joined.size(), chunk.size() * c.chunks);
    EXPECT_EQ(joined, repeated(chunk, c.chunks));
  }
}

// A thought is gathered under the same bound; each part's event shows its
// text cut as every thought is.
TEST(HandleAdapterLine, AThoughtThatNeverEndsIsTakenInBoundedParts) {
  WiredSession wired;
  // Each chunk holds 3 MiB, so six chunks reach the bound twice: at 9 MiB, leaving 1 MiB, and at
  // 10 MiB, leaving 2 MiB.
  const std::string line = update_line(thought_chunk("t1", std::string(std::size_t{3} << 20, 'z')));
  for (int i = 0; i < 6; ++i) handle_adapter_line(*wired.session, line);
  const std::vector<std::string> parts = texts_of(*wired.session, "agent.thinking");
  ASSERT_EQ(parts.size(), 2u);
  for (const std::string& text : parts)
    EXPECT_EQ(text, std::string(kEventTextLimit, 'z') + "\n[truncated]");
  std::lock_guard guard(wired.session->lock);
  // The 2 MiB left after the second part stays pending as the thought.
  EXPECT_EQ(wired.session->state.turn.unsent().thinking->text.size(), std::size_t{2} << 20);
}

}  // namespace
}  // namespace radu::agent

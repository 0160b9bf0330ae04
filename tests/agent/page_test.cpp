// The events page's text written from the retained records: the bytes the
// page's value gives when it is built and written whole, whatever the
// events hold and however the text is cut into pieces.
#include "agent/session/page.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/session/events.hpp"
#include "agent/session_fixture.hpp"
#include "base/json_write.hpp"

namespace radu::agent {
namespace {

using nlohmann::json;

// Events whose values the writer has to take care over: escapes, control
// bytes, text beyond ASCII, numbers of every kind, nesting, empty values.
std::vector<json> awkward_events() {
  return {
      json{{"type", "agent.message"}, {"text", "plain"}},
      json{{"type", "agent.message"}, {"text", "quote \" backslash \\ nl \n tab \t \x01 \x1f"}},
      json{{"type", "agent.message"}, {"text", "é ü 漢字 😀 \u2028 \u2029"}},
      json{{"type", "agent.tool_use"},
           {"input",
            {{"ints",
              {0, -1, 1, std::numeric_limits<std::int64_t>::min(),
               std::numeric_limits<std::uint64_t>::max()}},
             {"floats", {0.5, -0.0, 2.0, 1e20, 1e-7, 1.7976931348623157e308, 123456.789}},
             {"nested", {{"a", {{"b", {{"c", json::array({json::object(), json::array()})}}}}}}},
             {"null", nullptr},
             {"bools", {true, false}}}}},
      json{{"type", "agent.message"}, {"id", "own-id"}, {"text", ""}},
      json{{"type", "session.status_idle"}, {"stop_reason", "end_turn"}},
  };
}

// The page as the route built it before: the events' values in a value,
// written whole.
std::string page_from_values(Session& session) {
  json data = json::array();
  for (json& event : testing::events_of(session)) data.push_back(std::move(event));
  json page = json::object();
  page["data"] = std::move(data);
  page["next_page"] = nullptr;
  return radu::json::dump(page);
}

PageText page_of(Session& session) {
  auto records = shared_events_after(session, std::nullopt);
  EXPECT_TRUE(records.has_value());
  return PageText(records ? std::move(*records) : std::vector<SharedEvent>());
}

TEST(PageText, GivesTheBytesOfThePageValueWrittenWhole) {
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{6}}) {
    SCOPED_TRACE(count);
    auto session = testing::test_session();
    std::vector<json> events = awkward_events();
    events.resize(count);
    testing::append_to(*session, events);
    const std::string expected = page_from_values(*session);
    PageText page = page_of(*session);
    EXPECT_EQ(page.size(), expected.size());
    EXPECT_EQ(page.left(), expected.size());
    EXPECT_EQ(std::move(page).whole(), expected);
  }
}

// Pieces of any size join into the same text; each write takes no more
// than asked and at least one byte while any are left.
TEST(PageText, PiecesOfAnySizeJoinIntoTheSameText) {
  auto session = testing::test_session();
  testing::append_to(*session, awkward_events());
  testing::append_to(*session,
                     {json{{"type", "agent.message"}, {"text", std::string(70000, 'x')}}});
  const std::string expected = page_from_values(*session);
  for (std::size_t limit :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}}) {
    SCOPED_TRACE(limit);
    PageText page = page_of(*session);
    std::string joined;
    while (page.left() > 0) {
      const std::size_t before = joined.size();
      const std::uint64_t left = page.left();
      page.write(joined, limit);
      const std::size_t wrote = joined.size() - before;
      ASSERT_GE(wrote, 1u);
      ASSERT_LE(wrote, limit);
      ASSERT_EQ(page.left(), left - wrote);
    }
    EXPECT_EQ(joined, expected);
    page.write(joined, limit);  // nothing is left
    EXPECT_EQ(joined.size(), expected.size());
  }
}

// The page holds the records the session held when it was taken, and lets
// each go once its text is written: the session may drop them meanwhile.
TEST(PageText, HoldsItsRecordsUntilTheirTextIsWritten) {
  auto session = testing::test_session(testing::SessionFields().retained(2));
  testing::append_to(*session, {json{{"type", "agent.message"}, {"text", "one"}},
                                json{{"type", "agent.message"}, {"text", "two"}}});
  const std::string expected = page_from_values(*session);
  PageText page = page_of(*session);
  std::weak_ptr<const LoggedEvent> first;
  {
    std::lock_guard guard(session->lock);
    first = session->state.events.retained().front();
  }
  // Two newer events push both out of the session's buffer.
  testing::append_to(*session, {json{{"type", "agent.message"}, {"text", "three"}},
                                json{{"type", "agent.message"}, {"text", "four"}}});
  EXPECT_FALSE(first.expired());
  std::string text;
  page.write(text, expected.find("},{"));  // up to the end of the first event
  EXPECT_FALSE(first.expired());
  page.write(text, 1);  // its last byte
  EXPECT_TRUE(first.expired());
  page.write(text, static_cast<std::size_t>(page.left()));
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace radu::agent

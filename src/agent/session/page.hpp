// The text of an events page, {"data":[<event>,…],"next_page":null}, written
// from the retained records it holds without being built whole: its length
// is known as soon as the records are taken, and its bytes come a piece at a
// time as a reader takes them. The records are the session's own (taken at
// one moment, under the session lock, as shared pointers), and each is let
// go once its text was written, so a page costs a pointer per event beside
// the piece in hand, whatever the events' size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/event_log.hpp"

namespace radu::agent {

// The most bytes of a page held whole, and of one piece of a larger one
// written as its connection takes it (over HTTP, and per WebSocket frame
// through the tunnel).
inline constexpr std::size_t kPagePiece = 64u << 10;

class PageText {
 public:
  // The page of `events`, oldest first.
  explicit PageText(std::vector<SharedEvent> events);

  // The bytes of the whole text.
  std::uint64_t size() const { return size_; }
  // The bytes not written yet.
  std::uint64_t left() const { return left_; }

  // Appends the next bytes of the text to `out`, at most `limit` of them
  // (at least one while any are left).
  void write(std::string& out, std::size_t limit);

  // The whole text, for a page small enough to be held whole.
  std::string whole() &&;

 private:
  // The piece at `piece_`: the head, then each event's text (a comma
  // before every one but the first), then the tail.
  std::string_view piece() const;
  // The piece after `piece_`; the event whose text was written is let go.
  void next_piece();

  std::vector<SharedEvent> events_;
  std::size_t piece_ = 0;   // 0 the head, 1 .. 2n-1 events (odd) and commas (even), 2n the tail
  std::size_t offset_ = 0;  // bytes of the piece already written
  std::uint64_t size_ = 0;
  std::uint64_t left_ = 0;
};

}  // namespace radu::agent

/*
 * Writes a page's JSON text in pieces rather than as one string. The constructor adds up the head,
 * the tail, each event's text and the commas between events, which gives the full length before
 * any byte is written. write copies bytes from the current piece, starting at `offset_`, and moves
 * to the next piece once that one is used up. whole drains the page in one call. For two events
 * the pieces run 0 head, 1 event 0, 2 comma, 3 event 1, 4 tail.
 */
#include "agent/session/page.hpp"

#include <algorithm>
#include <utility>

namespace radu::agent {

namespace {

// What json::dump writes for {"data":[…],"next_page":null} around the events.
constexpr std::string_view kHead = "{\"data\":[";
constexpr std::string_view kComma = ",";
constexpr std::string_view kTail = "],\"next_page\":null}";

// The index of the tail among the pieces of a page of `count` events.
std::size_t tail_piece(std::size_t count) { return count == 0 ? 1 : 2 * count; }

}  // namespace

PageText::PageText(std::vector<SharedEvent> events) : events_(std::move(events)) {
  size_ = kHead.size() + kTail.size();
  for (const SharedEvent& event : events_) size_ += event->json_text().size();
  if (!events_.empty()) size_ += kComma.size() * (events_.size() - 1);
  left_ = size_;
}

std::string_view PageText::piece() const {
  if (piece_ == 0) return kHead;
  if (piece_ == tail_piece(events_.size())) return kTail;
  if (piece_ > tail_piece(events_.size())) return {};
  if (piece_ % 2 == 0) return kComma;
  return events_[piece_ / 2]->json_text();
}

void PageText::next_piece() {
  const std::size_t tail = tail_piece(events_.size());
  if (piece_ > 0 && piece_ < tail && piece_ % 2 == 1) events_[piece_ / 2].reset();
  ++piece_;
  offset_ = 0;
}

void PageText::write(std::string& out, std::size_t limit) {
  while (limit > 0 && left_ > 0) {
    const std::string_view rest = piece().substr(offset_);
    const std::size_t n = std::min(limit, rest.size());
    out.append(rest.data(), n);
    offset_ += n;
    left_ -= n;
    limit -= n;
    if (offset_ == piece().size()) next_piece();
  }
}

std::string PageText::whole() && {
  std::string out;
  out.reserve(static_cast<std::size_t>(left_));
  write(out, static_cast<std::size_t>(left_));
  return out;
}

}  // namespace radu::agent

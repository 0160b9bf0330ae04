/*
 * Builds transport-independent answers: each helper fills a Response's status, content-type field
 * and either its whole body or a stream. page_response chooses between the two by the page's
 * remaining length, and for a long page hands the page to PagePieces, whose next() and ready()
 * both return the next piece at once and never wait.
 */
#include "agent/http/response.hpp"

#include <algorithm>

#include "agent/route.hpp"
#include "base/json_write.hpp"

namespace radu::agent::http {

Frame owned_frame(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// A linear scan that returns the first match; the comparison is exact, so `name` must be given in
// lower case, as the fields are stored.
std::optional<std::string_view> Response::field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

Response empty_response(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

Response json_response(unsigned status, const nlohmann::json& body) {
  Response response;
  response.status = status;
  response.fields.emplace_back("content-type", "application/json");
  response.body = json::dump(body);
  return response;
}

namespace {

// A large page's text in pieces of kPagePiece bytes, each ready at once.
class PagePieces final : public BodyStream {
 public:
  explicit PagePieces(std::shared_ptr<PageText> page) : page_(std::move(page)) {}

  boost::asio::awaitable<std::optional<Frame>> next() override { co_return take(); }
  std::optional<std::optional<Frame>> ready() override { return take(); }

 private:
  // Reserves no more than the bytes still left, at most kPagePiece, and answers the end once
  // left() reaches 0.
  std::optional<Frame> take() {
    if (page_->left() == 0) return std::nullopt;
    std::string piece;
    piece.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(page_->left(), kPagePiece)));
    page_->write(piece, kPagePiece);
    return owned_frame(std::move(piece));
  }

  std::shared_ptr<PageText> page_;
};

}  // namespace

Response page_response(unsigned status, std::shared_ptr<PageText> page) {
  Response response;
  response.status = status;
  response.fields.emplace_back("content-type", "application/json");
  // The boundary is inclusive: a page of exactly kPagePiece bytes is held whole, and one byte more
  // makes it a stream.
  if (page->left() <= kPagePiece) {
    response.body = std::move(*page).whole();
    return response;
  }
  // Read before `page` is moved away and before any piece is taken, so the full length goes out as
  // the content length.
  response.stream_length = page->left();
  response.stream = std::make_unique<PagePieces>(std::move(page));
  return response;
}

Response text_response(unsigned status, std::string text) {
  Response response;
  response.status = status;
  response.fields.emplace_back("content-type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

Response error_response(unsigned status, std::string_view type, std::string_view message) {
  return json_response(status, error_body(type, message));
}

Response api_error_response(ApiError error) {
  return error_response(static_cast<unsigned>(error.status()), error.type(), error.message);
}

}  // namespace radu::agent::http

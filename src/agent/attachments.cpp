#include "agent/attachments.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "rt/blocking.hpp"
#include "rt/detached.hpp"

namespace radu::agent {

namespace {

using nlohmann::json;

// The whole request, connecting and the body included.
constexpr auto kFetchTimeLimit = std::chrono::seconds(60);
// Redirects followed before a fetch gives up.
constexpr unsigned kMaxRedirects = 10;

constexpr std::string_view kHttpsPrefix = "https://";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

ApiResult<std::string> attachment_link(const json& source) {
  if (source.is_object()) {
    auto url = source.find("url");
    if (url != source.end() && url->is_string()) {
      const auto& text = url->get_ref<const std::string&>();
      if (text.starts_with(kHttpsPrefix)) return text;
    }
  }
  return std::unexpected(ApiError::invalid_request("an attachment link must be https"));
}

std::string attachment_uri(std::string_view name) {
  std::string_view rest = utf8::trim_white_space(name);
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  std::string uri = "file:///";
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      uri += ch;
    } else {
      text::append_percent_escape(uri, c);
    }
  }
  if (rest.empty()) uri += "attachment";
  return uri;
}

bool is_loopback_url(std::string_view link) {
  auto url = net::parse_url(link);
  if (!url || !url->has_host() || url->host.empty()) return false;
  std::string_view host = url->host;
  if (text::equal_ignoring_ascii_case(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string text(host);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) == 1)
    return std::all_of(v6, v6 + 15, [](unsigned char b) { return b == 0; }) && v6[15] == 1;
  return false;
}

std::expected<std::string, std::string> fetch_attachment(const std::string& link,
                                                         std::uint64_t limit) {
  auto url = net::parse_url(link);
  if (!url) return std::unexpected("fetch failed: " + url.error().render());

  // A loopback link never goes through a proxy; any other follows the
  // proxy variables of the environment.
  net::ClientSettings settings;
  settings.direct_to_loopback = is_loopback_url(link);

  net::RequestLimits limits;
  limits.total = kFetchTimeLimit;
  // The client reads at most this much (plus what one socket read brings)
  // and refuses a longer body; a declared length beyond it is refused before
  // any body byte is read.
  limits.max_body = static_cast<std::size_t>(limit);
  limits.redirects = net::RedirectPolicy{.max = kMaxRedirects, .https_only = true};
  // The status decides before the body: a refusal is answered at once,
  // whatever its body holds or however slowly it comes.
  limits.keep_head_without_body = true;

  net::Request request{.method = "GET", .url = std::move(*url), .headers = {}, .body = {}};
  auto answer = net::send_blocking(settings, std::move(request), limits);
  if (!answer) return std::unexpected("fetch failed: " + answer.error().error.render());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("fetch answered " + net::status_text(answer->status));
  if (answer->body_failure) {
    if (answer->body_failure->body_too_large)
      return std::unexpected("the attachment is larger than " + std::to_string(limit) + " bytes");
    // A body that could not be read is told by the read's own error.
    return std::unexpected(answer->body_failure->error.render());
  }
  if (answer->body.size() > limit)
    return std::unexpected("the attachment is larger than " + std::to_string(limit) + " bytes");
  return std::move(answer->body);
}

boost::asio::awaitable<std::expected<std::vector<json>, std::string>> resolve_attachments(
    std::vector<json> blocks) {
  for (json& block : blocks) {
    if (!block.is_object()) continue;
    auto marker = block.find(kFetchMarker);
    if (marker == block.end()) continue;
    std::string link = marker->is_string() ? marker->get<std::string>() : std::string();
    block.erase(marker);
    const auto type = block.find("type");
    const bool image = type != block.end() && type->is_string() && *type == "image";
    const std::uint64_t limit = image ? kImageFetchLimit : kTextFetchLimit;

    // Named before the co_await: a capturing lambda built inside the await
    // expression would be destroyed twice by g++ 12.
    auto job = [link = std::move(link), limit] { return fetch_attachment(link, limit); };
    std::expected<std::string, std::string> fetched;
    try {
      fetched = co_await rt::run_blocking(std::move(job));
    } catch (...) {
      co_return std::unexpected(rt::describe_exception(std::current_exception()));
    }
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));

    if (image) {
      block["data"] = encoding::base64(*fetched);
    } else {
      if (!utf8::valid(*fetched)) co_return std::unexpected("the attached file is not UTF-8 text");
      block["resource"]["text"] = std::move(*fetched);
    }
  }
  co_return blocks;
}

}  // namespace radu::agent

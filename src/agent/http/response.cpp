#include "agent/http/response.hpp"

#include "agent/route.hpp"
#include "base/json_write.hpp"

namespace radu::agent::http {

Frame owned_frame(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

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

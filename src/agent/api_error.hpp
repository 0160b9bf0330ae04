// Failures of the session API: a kind, which selects the HTTP status and the
// error type text of the answer, and a human-readable message. The session
// operations report their refusals as these values; the transports turn them
// into the one error body of the API.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace radu::agent {

// In their declared order; each has one type text and one HTTP status.
enum class ApiErrorKind {
  InvalidRequest,  // "invalid_request_error", 400
  NotFound,        // "not_found_error", 404
  Conflict,        // "conflict_error", 409
  Gone,            // "gone_error", 410
  Api,             // "api_error", 502
  Permission,      // "permission_error", 403
};

inline std::string_view type_text(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::InvalidRequest: return "invalid_request_error";
    case ApiErrorKind::NotFound: return "not_found_error";
    case ApiErrorKind::Conflict: return "conflict_error";
    case ApiErrorKind::Gone: return "gone_error";
    case ApiErrorKind::Api: return "api_error";
    case ApiErrorKind::Permission: return "permission_error";
  }
  return "api_error";
}

inline int http_status(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::InvalidRequest: return 400;
    case ApiErrorKind::NotFound: return 404;
    case ApiErrorKind::Conflict: return 409;
    case ApiErrorKind::Gone: return 410;
    case ApiErrorKind::Api: return 502;
    case ApiErrorKind::Permission: return 403;
  }
  return 502;
}

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Api;
  std::string message;  // may be empty

  static ApiError invalid_request(std::string m) {
    return {ApiErrorKind::InvalidRequest, std::move(m)};
  }
  static ApiError not_found(std::string m) { return {ApiErrorKind::NotFound, std::move(m)}; }
  static ApiError conflict(std::string m) { return {ApiErrorKind::Conflict, std::move(m)}; }
  static ApiError gone(std::string m) { return {ApiErrorKind::Gone, std::move(m)}; }
  static ApiError api(std::string m) { return {ApiErrorKind::Api, std::move(m)}; }
  static ApiError permission(std::string m) { return {ApiErrorKind::Permission, std::move(m)}; }

  std::string_view type() const { return type_text(kind); }
  int status() const { return http_status(kind); }

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

}  // namespace radu::agent

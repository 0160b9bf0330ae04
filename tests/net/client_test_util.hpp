// The fixture of the HTTP client's tests: a runtime to run requests on, no
// proxy variable from the outer environment, and outcomes as text.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"
#include "net/http_client.hpp"
#include "net/net_test_util.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/env.hpp"
#include "support/runtime.hpp"

namespace radu::net::testing {

inline Url url(const std::string& text) {
  auto parsed = parse_url(text);
  if (!parsed) throw std::runtime_error(text + ": " + parsed.error().render());
  return *parsed;
}

inline Request request(std::string method, const std::string& target,
                       std::vector<Header> headers = {},
                       std::optional<std::string> body = std::nullopt) {
  Request r;
  r.method = std::move(method);
  r.url = url(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// "<status> <body>" for an answer; "failed: <error>" or "timed out: <error>"
// for a failure.
inline std::string outcome(const HttpResult<Response>& r) {
  if (r) return std::to_string(r->status) + " " + r->body;
  return (r.error().timed_out() ? "timed out: " : "failed: ") + r.error().error.render();
}

// Sends `r` and gives up after `limit` (the caller's own deadline).
inline boost::asio::awaitable<std::optional<HttpResult<Response>>> send_within(
    std::shared_ptr<HttpClient> client, Request r, RequestLimits limits, rt::Duration limit) {
  co_return co_await rt::with_deadline(client->send(std::move(r), limits), limit);
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : runtime_(test_support::make_runtime()) { env_.clear_proxies(); }

  std::shared_ptr<HttpClient> client(ClientSettings settings = {}) {
    auto made = make_client(runtime_.executor(), std::move(settings));
    if (!made) throw std::runtime_error(made.error().render());
    return *made;
  }

  HttpResult<Response> send(const std::shared_ptr<HttpClient>& c, Request r,
                            RequestLimits limits = {}) {
    return runtime_.run(c->send(std::move(r), limits));
  }

  rt::Runtime runtime_;
  test_support::ScopedEnv env_;
};

// A handler that answers the n-th request (from 0) with replies[n], and the
// last reply for every later one.
inline fakes::Handler in_turn(std::vector<fakes::Reply> replies) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [replies = std::move(replies), next](const fakes::ReceivedRequest&) {
    std::size_t n = next->fetch_add(1);
    return replies[std::min(n, replies.size() - 1)];
  };
}

}  // namespace radu::net::testing

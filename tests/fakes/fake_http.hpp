// Test fakes on loopback, each on a thread and io_context of its own so that
// the code under test can run on the test's own io_context (or block):
//
//   FakeHttpServer   an HTTP/1.1 server (plain or TLS) scripted per request,
//                    recording what it received
//   FakeConnectProxy a forward proxy: CONNECT tunnels and absolute-form http
//                    requests, recording what it carried
//   TestCa           a throw-away certificate authority and a server
//                    certificate for "localhost" and 127.0.0.1, made once per
//                    test process
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radu::fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header `name` (any case) in `headers`.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct ReceivedRequest {
  std::string method;
  std::string target;  // as on the request line: "/v1/chunks/…" or, to a proxy, "http://h:p/…"
  Headers headers;     // in order, names as sent
  std::string body;
  bool tls = false;
  std::size_t connection = 0;  // 1 for the first connection accepted, 2 for the next, …
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// What the server does with one request.
struct Reply {
  enum class Action {
    Answer,     // write the answer (after `delay`)
    Hang,       // read the request, then never answer (until the server stops)
    Reset,      // read the request, then reset the connection (SO_LINGER 0)
    ShortBody,  // write the head with the full Content-Length, half the body, then close
    StallBody,  // as ShortBody, but keep the connection open and write nothing more
  };
  Action action = Action::Answer;
  unsigned status = 200;
  Headers headers;  // Content-Length is added from `body`
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is written
  bool close = false;                  // close the connection after this answer

  static Reply answer(unsigned status, std::string body = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply with(Action action) {
    Reply r;
    r.action = action;
    return r;
  }
};

// Called on the server's thread for each whole request, in arrival order.
using Handler = std::function<Reply(const ReceivedRequest&)>;

class TestCa {
 public:
  // Made on first use: a CA key and certificate, and a server certificate
  // signed by it whose names are "localhost" and 127.0.0.1, written as PEM
  // files into a temporary directory removed at exit.
  static const TestCa& instance();
  const std::string& ca_pem_path() const { return ca_pem_path_; }
  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

 private:
  TestCa();
  std::string ca_pem_path_, cert_pem_, key_pem_;
};

class FakeHttpServer {
 public:
  struct Options {
    bool tls = false;  // TLS with TestCa's server certificate
  };
  explicit FakeHttpServer(Handler handler);
  FakeHttpServer(Handler handler, Options options);
  ~FakeHttpServer();  // stops the thread; hanging requests are dropped
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string origin() const;
  // Every whole request received so far, in order.
  std::vector<ReceivedRequest> received() const;
  std::size_t connections() const;  // accepted so far

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class FakeConnectProxy {
 public:
  struct Options {
    // When set, requests without exactly this Proxy-Authorization value are
    // answered 407.
    std::optional<std::string> required_authorization;
    // CONNECT requests are answered with this status instead of 200.
    std::optional<unsigned> refuse_connect;
  };
  FakeConnectProxy();
  explicit FakeConnectProxy(Options options);
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  // The heads the proxy received: CONNECT requests (target "host:port") and
  // absolute-form requests it forwarded, with their headers.
  std::vector<ReceivedRequest> received() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace radu::fakes

// An HTTPS server on loopback for attachment fetches: each path answers as
// the test scripted it (status, body bytes, a redirect, a delay before the
// answer, or held until the test releases it), an unscripted path answers
// 404, and every path asked for is recorded in order. Its certificate is
// TestCa's for "localhost" and 127.0.0.1; trust_test_ca() lets the
// program's client accept it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_http.hpp"

namespace radu::fakes {

// Makes the program's HTTPS client trust TestCa (the variable is read once,
// when the client's TLS context is first built).
void trust_test_ca();

class AttachmentHost {
 public:
  struct Route {
    unsigned status = 200;
    std::string body;
    std::optional<std::string> location;  // sent as Location
    std::chrono::milliseconds delay{0};
    bool held = false;  // answered only after release() (or 30 s)
    // How the answer is written: whole, or its body cut off or stalled.
    Reply::Action action = Reply::Action::Answer;
  };

  // Plain HTTP instead of HTTPS when `tls` is false.
  explicit AttachmentHost(bool tls = true);
  ~AttachmentHost();
  AttachmentHost(const AttachmentHost&) = delete;
  AttachmentHost& operator=(const AttachmentHost&) = delete;

  // Scripts `path` (e.g. "/a.png"); replaces an earlier script of it.
  void set(const std::string& path, Route route);
  void serve(const std::string& path, std::string body) {
    set(path, Route{.status = 200,
                    .body = std::move(body),
                    .location = std::nullopt,
                    .delay = {},
                    .held = false});
  }
  void redirect(const std::string& path, std::string location, unsigned status = 302) {
    set(path, Route{.status = status,
                    .body = {},
                    .location = std::move(location),
                    .delay = {},
                    .held = false});
  }

  // "https://localhost:<port>" (or "http://127.0.0.1:<port>") and `path`.
  std::string url(const std::string& path) const;
  std::string origin() const { return server_->origin(); }
  std::uint16_t port() const { return server_->port(); }
  // Lets the held answers go, now and from here on.
  void release();

  // The request targets served so far, in arrival order.
  std::vector<std::string> served() const;

 private:
  struct Routes {
    std::mutex mutex;
    std::map<std::string, Route> by_path;
    std::condition_variable released_cv;
    bool released = false;
  };
  std::shared_ptr<Routes> routes_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace radu::fakes

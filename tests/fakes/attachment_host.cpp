/*
 * Serves scripted answers to HTTP requests for tests. The test thread writes routes through set()
 * and the server's handler thread reads them, both under the shared Routes mutex. The handler owns
 * its own shared_ptr to Routes, so the table outlives any call still in flight. A held route
 * blocks the handler until release() flips the flag or 30 seconds pass.
 */
#include "fakes/attachment_host.hpp"

#include <stdlib.h>

namespace radu::fakes {

// The last argument, 1, overwrites any value already in the environment.
void trust_test_ca() {
  ::setenv("TANDOR_RADU_TEST_ROOT_CA", TestCa::instance().ca_pem_path().c_str(), 1);
}

AttachmentHost::AttachmentHost(bool tls) : routes_(std::make_shared<Routes>()) {
  auto handler = [routes = routes_](const ReceivedRequest& request) {
    // An unscripted target falls back to this 404 with an empty body.
    Route route{.status = 404, .body = {}, .location = {}, .delay = {}, .held = false};
    {
      std::unique_lock lock(routes->mutex);
      auto it = routes->by_path.find(request.target);
      // The route is copied out so the reply is built after the lock is dropped.
      if (it != routes->by_path.end()) route = it->second;
      // Holds the server's thread: a held answer is the only one in flight.
      if (route.held)
        routes->released_cv.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return routes->released; });
    }
    Reply reply = Reply::answer(route.status, std::move(route.body));
    if (route.location) reply.headers.emplace_back("Location", *route.location);
    reply.delay = route.delay;
    reply.action = route.action;
    return reply;
  };
  server_ =
      std::make_unique<FakeHttpServer>(std::move(handler), FakeHttpServer::Options{.tls = tls});
}

// Wakes a held handler before server_ is destroyed, so shutdown does not wait up to 30 s.
AttachmentHost::~AttachmentHost() { release(); }

void AttachmentHost::release() {
  {
    std::lock_guard lock(routes_->mutex);
    routes_->released = true;
  }
  routes_->released_cv.notify_all();
}

void AttachmentHost::set(const std::string& path, Route route) {
  std::lock_guard lock(routes_->mutex);
  routes_->by_path[path] = std::move(route);
}

std::string AttachmentHost::url(const std::string& path) const { return origin() + path; }

// The list is taken from the server's own record of requests.
std::vector<std::string> AttachmentHost::served() const {
  std::vector<std::string> targets;
  for (const ReceivedRequest& request : server_->received()) targets.push_back(request.target);
  return targets;
}

}  // namespace radu::fakes

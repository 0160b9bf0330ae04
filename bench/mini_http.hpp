// A minimal HTTP/1.1 server on Beast, the baseline of the agent endpoint's
// benchmark: one thread, one coroutine per connection, keep-alive. Every
// request is answered with the same response (given as the bytes to parse
// once), except a request whose path ends in "/events/stream", which gets
// the given stream head and is then held open for broadcast() frames, each
// written as one chunk to every open stream.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class MiniHttp {
 public:
  MiniHttp(const std::string& response_bytes, std::string stream_head);
  ~MiniHttp();
  MiniHttp(const MiniHttp&) = delete;
  MiniHttp& operator=(const MiniHttp&) = delete;

  unsigned short port() const;
  // Blocks until `count` streams are open.
  void wait_for_streams(std::size_t count);
  // Writes each frame to every open stream (one after the other), with
  // `pace` between frames; `sent[i]` is when frame i's first write began.
  // Blocks until every write completed.
  void broadcast(const std::vector<std::string>& frames, std::chrono::microseconds pace,
                 std::vector<std::chrono::steady_clock::time_point>& sent);
  // Closes every open stream.
  void end_streams();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench

// A minimal plain-text HTTP/2 server on libnghttp2, the baseline of the
// endpoint's HTTP/2 benchmark: one thread, one coroutine per connection that
// reads, feeds the session and writes what it has to send. Every request is
// answered, once its END_STREAM arrives, with the same status, fields and
// body (a content-length field is added), on connections that open with the
// HTTP/2 preface.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class MiniH2 {
 public:
  MiniH2(unsigned status, std::vector<std::pair<std::string, std::string>> fields,
         std::string body);
  ~MiniH2();
  MiniH2(const MiniH2&) = delete;
  MiniH2& operator=(const MiniH2&) = delete;

  unsigned short port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench

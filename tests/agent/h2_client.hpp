// The client side of the HTTP/2 tests: a libnghttp2 client session over a
// blocking loopback socket that sends requests, resets, GOAWAY and raw bytes
// as a test scripts them, and records each stream's answer.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radu::agent::testing {

// A blocking TCP connection to 127.0.0.1:`port` with TCP_NODELAY, so that
// frames go out as written, as a real client sends them; throws when it
// cannot be made.
int connect_to(std::uint16_t port);

// Reads until the peer closes; false when it has not closed within kSoon.
// What arrives meanwhile is appended to `seen`.
bool closed_by_peer(int fd, std::string* seen = nullptr);

struct H2Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool closed = false;
  std::uint32_t close_code = 0;
  bool reset_received = false;
  std::uint32_t reset_code = 0;

  std::optional<std::string> field(std::string_view name) const;
};

using FieldList = std::vector<std::pair<std::string, std::string>>;

// The bearer field of the endpoint fixture's token.
FieldList with_token();

// A client session over a blocking socket.
class H2Client {
 public:
  // `assumed_streams`: how many concurrent streams the client opens before
  // it has read the server's SETTINGS (libnghttp2 assumes 100).
  explicit H2Client(std::uint16_t port, std::uint32_t assumed_streams = 100,
                    std::vector<nghttp2_settings_entry> settings = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  void close();
  int fd() const { return fd_; }

  // Submits a request (sent by the next flush); `stalled` sends a body that
  // never comes.
  std::int32_t request(const std::string& method, const std::string& path,
                       FieldList fields = with_token(),
                       std::optional<std::string> body = std::nullopt, bool stalled = false);

  // RST_STREAM CANCEL for the stream, sent at once.
  void reset(std::int32_t id);
  // GOAWAY NO_ERROR, sent at once.
  void goaway();
  // Ends the client's side of the connection (a TCP half-close): nothing
  // more is sent, what the session still has to send is dropped, and
  // answers are still read.
  void shutdown_write();

  // Sends what the session has to send, as far as the flow-control windows
  // let it; false when the socket refused it.
  bool flush();
  // Takes in what the server sent so far without waiting, and answers it;
  // false when the server closed the connection.
  bool drain();

  // Exchanges bytes until `done` holds; false when the server closed the
  // connection or kSoon passed first.
  bool run_until(const std::function<bool()>& done);

  H2Reply& reply(std::int32_t id) { return replies_[id]; }
  // Stops giving the stream's flow-control window back (the connection's
  // still is), as a reader that does not read would.
  void hold(std::int32_t id) { held_[id] = 0; }
  // Gives back what the held stream received and lets it flow again.
  void release(std::int32_t id);
  bool goaway_received() const { return goaway_; }
  std::uint32_t remote_setting(nghttp2_settings_id id) const;
  bool peer_closed() const { return peer_closed_; }

  // One whole exchange.
  H2Reply fetch(const std::string& method, const std::string& path, FieldList fields = with_token(),
                std::optional<std::string> body = std::nullopt);

 private:
  struct Upload {
    std::string bytes;
    std::size_t sent = 0;
    bool stalled = false;  // never sends a byte nor the end
  };

  bool take_in(const std::uint8_t* data, std::size_t size);

  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user);
  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id,
                     const std::uint8_t* data, std::size_t len, void* user);
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Reply> replies_;
  std::map<std::int32_t, std::shared_ptr<Upload>> uploads_;
  std::map<std::int32_t, std::size_t> held_;  // stream -> bytes not given back
  bool goaway_ = false;
  bool peer_closed_ = false;
  bool write_shut_ = false;
};

}  // namespace radu::agent::testing

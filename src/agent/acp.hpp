// The client side of ACP (JSON-RPC 2.0, one compact JSON object per line)
// over an adapter's standard streams: framing of outgoing messages and the
// single writer task that puts them on the adapter's standard input; the
// line reader of the adapter's standard output and the classification of
// each line; request ids and the table of requests waiting for their
// answers; `acp_request`, which sends a request and waits for its answer;
// the two answers the client gives to agent requests; and the release of
// every waiting request when the adapter goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/time.hpp"

namespace radu::agent {

// The error text of a request released without an answer.
inline constexpr std::string_view kAgentProcessEnded = "the agent process ended";

// What a reply slot carries: the answer's "result" (null when it has none),
// or an error text.
using AcpReply = std::expected<nlohmann::json, std::string>;

// The sending end of a connection's writer queue: whole lines without "\n".
using AcpWriter = rt::Queue<std::string>::Sender;
// The receiving end, owned by writer_task.
using AcpLineQueue = rt::Queue<std::string>;

// One adapter's ACP wire. Shared by reference count between its owner (the
// Session, or the local listing) and the tasks that use it.
struct AcpConnection {
  explicit AcpConnection(AcpWriter writer) : writer(std::move(writer)) {}
  AcpConnection(const AcpConnection&) = delete;
  AcpConnection& operator=(const AcpConnection&) = delete;

  AcpWriter writer;

  // Held for one insert, one removal or the clearing only.
  std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, rt::OneShot<AcpReply>::Sender> pending;  // under pending_mutex
  // Set once the adapter's output has ended (under pending_mutex): from
  // then on a request returns "the agent process ended" at once.
  bool closed = false;

  std::atomic<std::uint64_t> next_id{1};
};

// One classified incoming line.
struct IncomingRequest {
  std::string method;
  nlohmann::json id;      // carried unchanged, null included
  nlohmann::json params;  // null when absent
};
struct IncomingNotification {
  std::string method;
  json::RawValue params;  // a view into the line; null when absent
};
struct IncomingResponse {
  std::uint64_t id = 0;
  AcpReply outcome;
};
struct IncomingIgnored {};
using IncomingMessage =
    std::variant<IncomingRequest, IncomingNotification, IncomingResponse, IncomingIgnored>;

// The compact text of a frame: no whitespace, object keys in ascending byte
// order (nlohmann::json keeps them so), without the "\n".
std::string frame_text(const nlohmann::json& frame);

// Closes the adapter's standard input once what is queued for it is
// written: the connection's writer queue closes (its one sender goes), the
// writer task writes the queued lines and closes the pipe. Later lines are
// dropped. Called on the scheduler thread, where every line is queued.
void close_input(AcpConnection& connection);

// Queues `frame` for the writer task; discarded silently once the writer
// task has ended. Never fails, never waits.
void send_line(AcpConnection& connection, const nlohmann::json& frame);

// The params of the `initialize` request this client sends: no file system
// reads or writes, no terminal, protocol version 1.
nlohmann::json initialize_params();

// Sends {"id","jsonrpc":"2.0","method","params"} and waits for its answer:
// the result value, or the error text: the agent's error message, "agent
// error", "<method> timed out" when `deadline` passes first (an answer that
// is ready when the timer fires wins), "the agent process ended" when the
// request is released unanswered, and at once without sending anything
// when the connection is closed.
boost::asio::awaitable<AcpReply> acp_request(std::shared_ptr<AcpConnection> connection,
                                             std::string method, nlohmann::json params,
                                             std::optional<rt::Duration> deadline);

// {"id": id, "jsonrpc": "2.0", "result": result}.
void answer_result(AcpConnection& connection, const nlohmann::json& id, nlohmann::json result);
// {"error": {"code": -32601, "message": "method not found"}, "id": id, "jsonrpc": "2.0"}.
void answer_method_not_found(AcpConnection& connection, const nlohmann::json& id);

// The members of a line's top level that classify it, each the last of its
// name, as views of the line's checked text.
struct AdapterLineMembers {
  std::optional<json::RawValue> method, id, params, error, result;
};

// Classifies a line by its members. Never fails: whatever is not a request,
// a notification or a response to a numeric id is Ignored. A notification's
// params stay a view of the line.
IncomingMessage classify_adapter_line(const AdapterLineMembers& members);

// Checks one line (without its "\n"), finds its members in one walk and
// classifies it; `line` must outlive a notification's params.
IncomingMessage read_adapter_line(std::string_view line);

// Hands `outcome` to the request waiting under `id`; dropped when none waits.
void route_response(AcpConnection& connection, std::uint64_t id, AcpReply outcome);

// Releases every waiting request: each returns "the agent process ended".
// The connection stays usable.
void fail_pending(AcpConnection& connection);

// Marks the connection closed (later requests end at once with "the agent
// process ended"), then fail_pending. Called when the adapter's output has
// ended.
void close_connection(AcpConnection& connection);

// The adapter's standard output cut into lines. The buffer starts at 8192
// bytes and grows for longer lines.
// The longest line an adapter may write; a longer one ends the reader.
inline constexpr std::size_t kMaxAdapterLine = std::size_t{64} << 20;

class AdapterOutput {
 public:
  explicit AdapterOutput(boost::asio::posix::stream_descriptor stream,
                         std::size_t line_limit = kMaxAdapterLine);
  AdapterOutput(AdapterOutput&&) noexcept = default;
  AdapterOutput& operator=(AdapterOutput&&) noexcept = default;

  // The next line, without "\n" and without a "\r" just before it; a last
  // piece without "\n" at end of stream is a line too. nullopt at end of
  // stream, on a read failure, and for a line that is not valid UTF-8 or is
  // longer than the line limit (the reader then counts as ended).
  // Cancellable.
  boost::asio::awaitable<std::optional<std::string>> read_line();

  // The next line when it can be answered from what is buffered, without
  // reading (and without a suspension); nullopt when read_line has to be
  // asked, which then reads or answers the end.
  std::optional<std::string> buffered_line();

  // As read_line and buffered_line, answering the line as a view into the
  // buffer instead of a copy: valid until the next call on this object.
  boost::asio::awaitable<std::optional<std::string_view>> read_line_view();
  std::optional<std::string_view> buffered_line_view();

  boost::asio::posix::stream_descriptor& stream() { return stream_; }
  // The bytes the read buffer holds on to.
  std::size_t buffer_capacity() const { return buffer_.size(); }
  std::size_t line_limit() const { return line_limit_; }
  // Whether the reader ended over a line longer than the limit.
  bool passed_line_limit() const { return passed_line_limit_; }

 private:
  // Ends the reader over a line longer than the limit, giving its buffer back.
  void end_with_long_line();

  boost::asio::posix::stream_descriptor stream_;
  std::size_t line_limit_;
  std::string buffer_;       // its whole size is room; bytes read are [0, filled_)
  std::size_t filled_ = 0;   // bytes read into buffer_
  std::size_t start_ = 0;    // where the next line begins; bytes before it were returned
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool ended_ = false;       // end of stream seen; what is buffered is still returned
  bool failed_ = false;      // nothing more is returned
  bool passed_line_limit_ = false;
};

// Writes the queued lines, each followed by "\n", to the adapter's standard
// input in queue order until the queue closes or a write fails (or accepts
// no bytes); then closes the queue (later sends are discarded) and the
// adapter's standard input. The lines waiting when a write begins go out in
// that one write, written at once as far as the pipe takes them.
boost::asio::awaitable<void> writer_task(boost::asio::posix::stream_descriptor input,
                                         std::unique_ptr<AcpLineQueue> queue);

// The reader of a connection without a session (the local listing): routes
// responses, refuses every request with "method not found", drops the rest;
// at the end of the output closes the connection (close_connection).
boost::asio::awaitable<void> plain_reader_task(AdapterOutput output,
                                               std::shared_ptr<AcpConnection> connection);

}  // namespace radu::agent

#include "agent/acp.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rt/deadline.hpp"

namespace radu::agent {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::size_t kReadChunk = 8192;
// The read buffer a session keeps between lines; a larger one, grown for a
// long line, is given back.
constexpr std::size_t kKeptBuffer = 64 * 1024;
// The writer keeps its buffer between writes up to this size.
constexpr std::size_t kKeptWriteBuffer = 1 << 20;

// Removes a request's entry from the pending table on every way out of
// acp_request (answered, timed out, released, or cancelled from outside).
struct PendingEntry {
  AcpConnection& connection;
  std::uint64_t id;
  PendingEntry(AcpConnection& connection, std::uint64_t id) : connection(connection), id(id) {}
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() { forget(); }
  void forget() {
    std::lock_guard lock(connection.pending_mutex);
    connection.pending.erase(id);
  }
};

AcpReply error_outcome(const radu::json::RawValue& error) {
  if (auto message = error.find("message"); message && message->is_string()) {
    std::string text;
    message->string(text);
    return std::unexpected(std::move(text));
  }
  return std::unexpected(std::string("agent error"));
}

// The frame of a request, written straight: the same bytes as frame_text of
// {"id","jsonrpc":"2.0","method","params"}, whose keys are in this order.
std::string request_text(std::uint64_t id, std::string_view method, const json& params) {
  std::string text = "{\"id\":";
  text += std::to_string(id);
  text += ",\"jsonrpc\":\"2.0\",\"method\":";
  radu::json::append_string(text, method);
  text += ",\"params\":";
  text += radu::json::dump(params);
  text += '}';
  return text;
}

}  // namespace

std::string frame_text(const json& frame) { return radu::json::dump(frame); }

void close_input(AcpConnection& connection) {
  // The connection holds the queue's one sender; dropping it closes the
  // queue, and the writer task ends once it has written what is queued.
  AcpWriter released = std::move(connection.writer);
}

void send_line(AcpConnection& connection, const json& frame) {
  // A closed queue (the writer task has ended) drops the line.
  connection.writer.push(frame_text(frame));
}

nlohmann::json initialize_params() {
  return nlohmann::json{
      {"clientCapabilities",
       {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
      {"protocolVersion", 1}};
}

asio::awaitable<AcpReply> acp_request(std::shared_ptr<AcpConnection> connection, std::string method,
                                      json params, std::optional<rt::Duration> deadline) {
  auto made = rt::OneShot<AcpReply>::make();
  rt::OneShot<AcpReply>::Receiver reply = std::move(made.second);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(connection->pending_mutex);
    // The adapter's output has ended: nothing will ever answer.
    if (connection->closed) co_return std::unexpected(std::string(kAgentProcessEnded));
    id = connection->next_id.fetch_add(1, std::memory_order_relaxed);
    // The entry exists before the frame is queued, so no answer can come
    // before it.
    connection->pending.insert_or_assign(id, std::move(made.first));
  }
  PendingEntry entry{*connection, id};
  connection->writer.push(request_text(id, method, params));

  std::optional<AcpReply> answer;
  if (!deadline) {
    answer = co_await reply.receive();
  } else {
    auto raced = rt::with_deadline(reply.receive(), *deadline);
    std::optional<std::optional<AcpReply>> outcome = co_await std::move(raced);
    if (!outcome) {
      entry.forget();
      // An answer routed in the same turn as the timer is still there.
      if (auto late = reply.try_receive()) co_return std::move(*late);
      co_return std::unexpected(method + " timed out");
    }
    answer = std::move(*outcome);
  }
  if (!answer) co_return std::unexpected(std::string(kAgentProcessEnded));
  co_return std::move(*answer);
}

void answer_result(AcpConnection& connection, const json& id, json result) {
  send_line(connection, json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void answer_method_not_found(AcpConnection& connection, const json& id) {
  send_line(connection, json{{"error", {{"code", -32601}, {"message", "method not found"}}},
                             {"id", id},
                             {"jsonrpc", "2.0"}});
}

IncomingMessage classify_adapter_line(const AdapterLineMembers& top) {
  // Only the pieces a request or a response keeps are converted.
  if (top.method && top.method->is_string()) {
    std::string method_name;
    top.method->string(method_name);
    if (!top.id)
      return IncomingNotification{std::move(method_name),
                                  top.params.value_or(radu::json::RawValue())};
    return IncomingRequest{std::move(method_name), top.id->to_nlohmann(),
                           top.params ? top.params->to_nlohmann() : json(nullptr)};
  }

  // Only a response is left, and only to an id we could have sent: a
  // non-negative integer without fraction or exponent.
  if (!top.id) return IncomingIgnored{};
  const radu::json::Value id = top.id->shallow();
  if (id.kind() != radu::json::Kind::Uint) return IncomingIgnored{};
  if (top.error) return IncomingResponse{id.as_uint(), error_outcome(*top.error)};
  return IncomingResponse{id.as_uint(), top.result ? top.result->to_nlohmann() : json(nullptr)};
}

IncomingMessage read_adapter_line(std::string_view line) {
  auto checked = radu::json::check(line);
  if (!checked || !checked->is_object()) return IncomingIgnored{};
  static constexpr std::string_view kKeys[] = {"method", "id", "params", "error", "result"};
  std::optional<radu::json::RawValue> found[std::size(kKeys)];
  checked->find_each(kKeys, found);
  return classify_adapter_line(
      AdapterLineMembers{found[0], found[1], found[2], found[3], found[4]});
}

void route_response(AcpConnection& connection, std::uint64_t id, AcpReply outcome) {
  std::optional<rt::OneShot<AcpReply>::Sender> slot;
  {
    std::lock_guard lock(connection.pending_mutex);
    auto it = connection.pending.find(id);
    if (it == connection.pending.end()) return;
    slot.emplace(std::move(it->second));
    connection.pending.erase(it);
  }
  slot->send(std::move(outcome));
}

void fail_pending(AcpConnection& connection) {
  std::unordered_map<std::uint64_t, rt::OneShot<AcpReply>::Sender> released;
  {
    std::lock_guard lock(connection.pending_mutex);
    released.swap(connection.pending);
  }
  // Dropping the sending ends wakes every waiter with no answer.
  released.clear();
}

void close_connection(AcpConnection& connection) {
  {
    std::lock_guard lock(connection.pending_mutex);
    connection.closed = true;
  }
  fail_pending(connection);
}

AdapterOutput::AdapterOutput(asio::posix::stream_descriptor stream, std::size_t line_limit)
    : stream_(std::move(stream)), line_limit_(line_limit) {
  buffer_.resize(kReadChunk);
}

void AdapterOutput::end_with_long_line() {
  log::warn(log::target::agent, "adapter line longer than the limit; the session ends",
            {{"limit", line_limit_}});
  failed_ = true;
  passed_line_limit_ = true;
  buffer_ = std::string(kReadChunk, '\0');
  filled_ = start_ = scanned_ = 0;
}

std::optional<std::string_view> AdapterOutput::buffered_line_view() {
  if (failed_) return std::nullopt;
  const char* base = buffer_.data();
  const void* found = std::memchr(base + start_ + scanned_, '\n', filled_ - start_ - scanned_);
  std::string_view line;
  if (found != nullptr) {
    const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    std::size_t end = newline;
    if (end > start_ && base[end - 1] == '\r') --end;
    line = std::string_view(base + start_, end - start_);
    start_ = newline + 1;
    scanned_ = 0;
  } else if (ended_) {
    // The last piece without "\n" is a line too.
    if (start_ == filled_) {
      failed_ = true;
      return std::nullopt;
    }
    line = std::string_view(base + start_, filled_ - start_);
    start_ = filled_;
    scanned_ = 0;
  } else {
    scanned_ = filled_ - start_;
    return std::nullopt;
  }
  if (line.size() > line_limit_) {
    end_with_long_line();
    return std::nullopt;
  }
  if (!utf8::valid(line)) {
    failed_ = true;
    return std::nullopt;
  }
  return line;
}

std::optional<std::string> AdapterOutput::buffered_line() {
  std::optional<std::string_view> line = buffered_line_view();
  if (!line) return std::nullopt;
  return std::string(*line);
}

asio::awaitable<std::optional<std::string_view>> AdapterOutput::read_line_view() {
  for (;;) {
    if (std::optional<std::string_view> line = buffered_line_view()) co_return line;
    if (failed_) co_return std::nullopt;

    // Drop what was returned; each read takes up to one chunk, and the
    // buffer grows when less room is left, so a long line keeps growing it
    // as it needs. Bytes past filled_ are room: nothing is cleared before a
    // read.
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
      filled_ -= start_;
      start_ = 0;
    }
    // A line longer than the limit ends the reader, as an invalid one does:
    // an adapter that never ends its line would otherwise take all memory.
    if (filled_ > line_limit_) {
      end_with_long_line();
      co_return std::nullopt;
    }
    // What a large line grew is given back once the lines after it are short.
    if (buffer_.size() > kKeptBuffer && filled_ + kReadChunk <= kKeptBuffer) {
      std::string smaller(kKeptBuffer, '\0');
      std::memcpy(smaller.data(), buffer_.data(), filled_);
      buffer_ = std::move(smaller);
    }
    if (buffer_.size() - filled_ < kReadChunk)
      buffer_.resize(std::min(std::max(buffer_.size() * 2, filled_ + kReadChunk),
                              line_limit_ + 1 + kReadChunk));
    boost::system::error_code ec;
    auto read = stream_.async_read_some(asio::buffer(buffer_.data() + filled_, kReadChunk),
                                        asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t got = co_await std::move(read);
    filled_ += got;
    rt::throw_if_aborted(ec);
    if (ec == asio::error::eof) {
      ended_ = true;
    } else if (ec) {
      failed_ = true;
    }
  }
}

asio::awaitable<std::optional<std::string>> AdapterOutput::read_line() {
  std::optional<std::string_view> line = co_await read_line_view();
  if (!line) co_return std::nullopt;
  co_return std::string(*line);
}

namespace {

// Writes `bytes` to the non-blocking descriptor: what the pipe takes at once
// is written on the spot, without a round through the scheduler; only a
// remainder waits for room. False when a write fails or accepts no bytes.
asio::awaitable<bool> write_now(asio::posix::stream_descriptor& input, std::string_view bytes) {
  boost::system::error_code ec;
  std::size_t written = input.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    written = 0;
  }
  if (ec) co_return false;
  if (written == bytes.size()) co_return true;
  const std::string_view rest = bytes.substr(written);
  auto write =
      asio::async_write(input, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
  const std::size_t more = co_await std::move(write);
  co_return !ec && more == rest.size();
}

}  // namespace

asio::awaitable<void> writer_task(asio::posix::stream_descriptor input,
                                  std::unique_ptr<AcpLineQueue> queue) {
  boost::system::error_code ignored;
  input.non_blocking(true, ignored);
  std::string out;  // the lines of one write, each with its "\n"
  for (;;) {
    std::optional<std::string> line = co_await queue->pop();
    if (!line) break;
    out.clear();
    out += *line;
    out += '\n';
    // Lines queued meanwhile go out in the same write, in queue order.
    for (const std::string& more : queue->take_all()) {
      out += more;
      out += '\n';
    }
    if (!co_await write_now(input, out)) break;
    // A very long line (a large prompt) does not stay held for the
    // connection's whole life.
    if (out.capacity() > kKeptWriteBuffer) std::string().swap(out);
  }
  // Later sends find the queue closed and drop their lines.
  queue->close();
  input.close(ignored);
}

asio::awaitable<void> plain_reader_task(AdapterOutput output,
                                        std::shared_ptr<AcpConnection> connection) {
  for (;;) {
    std::optional<std::string_view> line = output.buffered_line_view();
    if (!line) line = co_await output.read_line_view();
    if (!line) break;
    IncomingMessage message = read_adapter_line(*line);
    if (auto* response = std::get_if<IncomingResponse>(&message)) {
      route_response(*connection, response->id, std::move(response->outcome));
    } else if (auto* request = std::get_if<IncomingRequest>(&message)) {
      answer_method_not_found(*connection, request->id);
    }
  }
  close_connection(*connection);
}

}  // namespace radu::agent

#include "agent/http/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/http/peer.hpp"
#include "agent/http/stream.hpp"
#include "base/log.hpp"
#include "rt/cancel.hpp"
#include "rt/detached.hpp"
#include "rt/yield.hpp"

namespace radu::agent::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Bytes gathered from the session before one socket write.
constexpr std::size_t kWriteBatch = 64u << 10;
// Bytes taken from the socket in one read. The buffer is shared by every
// connection of the thread and used only between a read and the session
// taking in what it read, so that an idle connection holds no buffer.
constexpr std::size_t kReadBatch = 64u << 10;
// Bytes of event frames a stream holds beyond what its window let out; its
// subscription is not read further until they are sent.
constexpr std::size_t kStreamHeld = 64u << 10;
// The same bound on a request's header fields as the HTTP/1.1 reader's.
constexpr std::size_t kHeaderBytes = 8192;
// How long a connection sent GOAWAY for idleness may take to read it.
constexpr auto kGoawayGrace = std::chrono::seconds(1);
constexpr std::uint32_t kMaxStreams = 100;

// What only an answer written by a frame task needs (an event stream, or a
// page written in pieces): the wake-up of its task and the signal that
// stops it.
struct FrameTask {
  explicit FrameTask(const asio::any_io_executor& ex)
      : drained(ex, asio::steady_timer::time_point::max()) {}
  // Woken (cancelled) whenever bytes of the stream's `pending` were sent.
  asio::steady_timer drained;
  // Stops the stream's frame task when the stream closes.
  asio::cancellation_signal cancel;
};

// One request stream and the answer it gets.
struct H2Stream : std::enable_shared_from_this<H2Stream> {
  explicit H2Stream(std::int32_t stream_id) : id(stream_id) {}

  // Makes a closed stream that nothing else holds into a new one; the
  // strings keep their capacity, the header fields too (see add_field).
  void reuse(std::int32_t stream_id) {
    id = stream_id;
    head.method.clear();
    head.target.clear();
    fields_used = 0;
    header_bytes = 0;
    head_done = false;
    upload_done = wants_body = answered = closed = false;
    body.clear();
    route = {};
    body_limit = kBodyLimit;
    whole.clear();
    sent = 0;
    frames.reset();
    pending.clear();
    pending_sent = 0;
    pending_bytes = 0;
    frames_ended = false;
    task.reset();
    body_timer.reset();
    answer_cancel.reset();
    created.reset();
  }

  // Adds a regular header field, into the place a previous request of a
  // reused stream left when there is one.
  void add_field(std::string_view name, std::string_view value) {
    if (fields_used < head.fields.size()) {
      head.fields[fields_used].first.assign(name);
      head.fields[fields_used].second.assign(value);
    } else {
      head.fields.emplace_back(name, value);
    }
    ++fields_used;
  }
  // Drops the places of add_field that this request did not use.
  void end_fields() { head.fields.resize(fields_used); }

  std::int32_t id;
  RequestHead head;  // :method, :path and the regular fields
  std::size_t fields_used = 0;
  std::size_t header_bytes = 0;
  Clock::time_point begun;   // when its header block began
  bool head_done = false;    // its header block is complete
  bool upload_done = false;  // the client's END_STREAM arrived
  bool wants_body = false;   // a JSON request collecting its DATA
  bool answered = false;     // its handler runs; later DATA is dropped
  bool closed = false;       // nghttp2 closed it, or the connection ended
  std::string body;          // DATA collected for a JSON request
  // What the head decision made of the request: its route (views into
  // head.target) and, on a JSON path, the most DATA bytes it takes.
  RouteMatch route;
  std::uint64_t body_limit = kBodyLimit;

  // A whole answer body and how much of it was sent.
  std::string whole;
  std::size_t sent = 0;
  // A streamed answer: its frames, those taken from them and not yet sent
  // in full (shared texts, of whose first `pending_sent` bytes were sent),
  // the bytes of them not sent, and whether the frames ended.
  std::unique_ptr<BodyStream> frames;
  std::deque<Frame> pending;
  std::size_t pending_sent = 0;
  std::size_t pending_bytes = 0;
  bool frames_ended = false;
  std::unique_ptr<FrameTask> task;  // answers written by a frame task only
  // The body deadline of a JSON request waiting for its DATA.
  std::unique_ptr<asio::steady_timer> body_timer;
  // Stops a JSON request's handler when the stream closes before it answered.
  std::unique_ptr<asio::cancellation_signal> answer_cancel;
  // The session its creation made, until the answer's last frame is sent
  // (then the connection holds it until that frame is written).
  std::unique_ptr<CreatedSession> created;

  // Bytes of its answer that wait to be taken.
  bool holds_unsent() const { return sent < whole.size() || pending_bytes > 0; }
};

struct Connection {
  Connection(tcp::socket s, std::shared_ptr<const EndpointState> st, Admission::Ticket& t)
      : socket(std::move(s)),
        state(std::move(st)),
        ticket(&t),
        write_wanted(socket.get_executor(), asio::steady_timer::time_point::max()),
        idle(socket.get_executor()) {}
  ~Connection() {
    if (session) nghttp2_session_del(session);
  }

  tcp::socket socket;
  std::shared_ptr<const EndpointState> state;
  // The connection's place among the endpoint's connections, marked once
  // a request shows the token. Only the session callbacks use it, and they
  // run while the connection is served, inside the ticket's lifetime.
  Admission::Ticket* ticket;
  // A connection none of whose requests has shown the token is closed at
  // this moment, however busy (the first request's deadline).
  Clock::time_point authenticate_by = Clock::time_point::max();
  nghttp2_session* session = nullptr;
  // The open streams, at most kMaxStreams of them and in no order: a
  // search through them costs less than a map's node per stream.
  std::vector<std::shared_ptr<H2Stream>> streams;
  asio::steady_timer write_wanted;  // cancelled to wake the writer
  bool writer_waits = false;        // the writer waits on write_wanted
  // Wakes watch_limits. It ends the connection at `idle_deadline` while no
  // stream is open: the first request's deadline, then the idle time-out
  // after the last stream closed. Streams opening and closing only move the
  // deadline; the timer is set again only when it fires, so a busy
  // connection costs no timer operation per request.
  asio::steady_timer idle;
  Clock::time_point idle_deadline = Clock::time_point::max();
  // When a byte of an answer was last taken (or bytes began to wait): a
  // connection whose waiting answer bytes are not taken for the send
  // time-out is closed.
  Clock::time_point last_taken = Clock::now();
  bool writing = false;  // the writer waits for the socket to take its bytes
  bool ended = false;
  std::weak_ptr<Connection> self;  // for the tasks the session callbacks start

  // Wakes the writer; a writer already at work finds the new bytes on its
  // next pass without a wake-up.
  void kick() {
    if (!writer_waits) return;
    writer_waits = false;
    write_wanted.cancel();
  }

  std::vector<std::shared_ptr<H2Stream>>::iterator position(std::int32_t id) {
    return std::find_if(streams.begin(), streams.end(),
                        [id](const std::shared_ptr<H2Stream>& s) { return s->id == id; });
  }
  std::shared_ptr<H2Stream> find(std::int32_t id) {
    if (recent && recent->id == id) return recent->shared_from_this();
    auto it = position(id);
    return it == streams.end() ? nullptr : *it;
  }
  // The same without taking a share, for callbacks that only look. The
  // header callbacks of one stream come one after another, so the stream
  // last looked at is kept at hand.
  H2Stream* peek(std::int32_t id) {
    if (recent && recent->id == id) return recent;
    auto it = position(id);
    if (it == streams.end()) return nullptr;
    recent = it->get();
    return recent;
  }
  H2Stream* recent = nullptr;  // an open stream of `streams`, or null

  // Closed streams that nothing else held, kept to serve later streams
  // without allocating them again.
  std::vector<std::shared_ptr<H2Stream>> spare;

  // The sessions that creations made whose answers' last frames are in the
  // bytes being written, each with the length of those bytes up to the end
  // of its answer: they stay once that much is written (even when the rest
  // of the write then fails), and end with the connection otherwise.
  struct AnsweredCreation {
    std::unique_ptr<CreatedSession> session;
    std::size_t end = 0;  // 0 until its frame's bytes are placed
  };
  std::vector<AnsweredCreation> answered_creations;

  // Whether answer bytes wait for the client to take them.
  bool answer_waits() const {
    if (writing) return true;
    for (const auto& s : streams)
      if (s->holds_unsent()) return true;
    return false;
  }

  std::shared_ptr<H2Stream> new_stream(std::int32_t id) {
    if (spare.empty()) return std::make_shared<H2Stream>(id);
    std::shared_ptr<H2Stream> s = std::move(spare.back());
    spare.pop_back();
    s->reuse(id);
    return s;
  }
};

void drop_stream(H2Stream& s) {
  if (s.closed) return;
  s.closed = true;
  // A creation whose answer was not sent whole: its session ends.
  s.created.reset();
  if (s.task) {
    s.task->cancel.emit(asio::cancellation_type::terminal);
    s.task->drained.cancel();
  }
  if (s.body_timer) s.body_timer->cancel();
  if (s.answer_cancel) s.answer_cancel->emit(asio::cancellation_type::terminal);
}

// --- answers ---

Connection& conn(void* user_data) { return *static_cast<Connection*>(user_data); }

ssize_t read_whole(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                   std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  const std::size_t n = std::min(length, s->whole.size() - s->sent);
  if (n > 0) conn(user_data).last_taken = Clock::now();
  std::memcpy(buf, s->whole.data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->whole.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

ssize_t read_frames(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                    std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  if (s->pending_bytes == 0) {
    if (s->frames_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = 0;
  while (n < length && !s->pending.empty()) {
    const std::string& frame = *s->pending.front();
    const std::size_t part = std::min(length - n, frame.size() - s->pending_sent);
    std::memcpy(buf + n, frame.data() + s->pending_sent, part);
    n += part;
    s->pending_sent += part;
    if (s->pending_sent == frame.size()) {
      s->pending.pop_front();
      s->pending_sent = 0;
    }
  }
  s->pending_bytes -= n;
  conn(user_data).last_taken = Clock::now();
  if (s->pending_bytes == 0 && s->frames_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (s->task) s->task->drained.cancel();
  return static_cast<ssize_t>(n);
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

bool head_only(const H2Stream& s) { return s.head.method == "HEAD"; }

// Header fields for one submission: on the stack up to kInline of them,
// on the heap beyond.
class NvList {
 public:
  explicit NvList(std::size_t count) {
    if (count > kInline) heap_.reserve(count);
  }
  void push_back(const nghttp2_nv& nv) {
    if (heap_.capacity() > 0) heap_.push_back(nv);
    else inline_[size_++] = nv;
  }
  nghttp2_nv* data() { return heap_.capacity() > 0 ? heap_.data() : inline_.data(); }
  std::size_t size() const { return heap_.capacity() > 0 ? heap_.size() : size_; }

 private:
  static constexpr std::size_t kInline = 8;
  std::array<nghttp2_nv, kInline> inline_{};
  std::size_t size_ = 0;
  std::vector<nghttp2_nv> heap_;
};

// Submits the status, fields and body of `response` on the stream. A
// streamed body is read from s.frames by the stream's frame task.
void submit(Connection& c, H2Stream& s, Response& response) {
  // The send time-out counts from when answer bytes begin to wait, not
  // from the last one taken long before.
  if (!c.answer_waits()) c.last_taken = Clock::now();
  char status_text[16];
  const auto status_end =
      std::to_chars(status_text, status_text + sizeof status_text, response.status).ptr;
  const std::string_view status(status_text, static_cast<std::size_t>(status_end - status_text));
  // The usual few fields are gathered on the stack; nghttp2 copies them.
  NvList fields(response.fields.size() + 2);
  fields.push_back(header(":status", status));
  for (const auto& [name, value] : response.fields) fields.push_back(header(name, value));
  // A whole body carries its length, and so does a streamed one whose
  // length is known in advance.
  const std::optional<std::uint64_t> length =
      response.stream ? response.stream_length : std::optional<std::uint64_t>(response.body.size());
  char length_text[24];
  if (length) {
    const auto length_end =
        std::to_chars(length_text, length_text + sizeof length_text, *length).ptr;
    fields.push_back(
        header("content-length",
               std::string_view(length_text, static_cast<std::size_t>(length_end - length_text))));
  }
  nghttp2_data_provider provider{};
  nghttp2_data_provider* body = nullptr;
  if (response.stream) {
    if (!head_only(s)) {
      s.frames = std::move(response.stream);
      provider.source.ptr = &s;
      provider.read_callback = read_frames;
      body = &provider;
    }
    response.stream.reset();
  } else if (!head_only(s) && !response.body.empty()) {
    s.whole = std::move(response.body);
    provider.source.ptr = &s;
    provider.read_callback = read_whole;
    body = &provider;
  }
  s.created = std::move(response.created);
  nghttp2_submit_response(c.session, s.id, fields.data(), fields.size(), body);
  c.kick();
}

// Feeds the frames of a streamed answer to its stream, holding at most
// kStreamHeld unsent bytes; ends with the frames or when the stream closes.
asio::awaitable<void> pump_frames(std::shared_ptr<Connection> c, std::shared_ptr<H2Stream> s) {
  for (;;) {
    while (s->pending_bytes >= kStreamHeld) {
      s->task->drained.expires_at(asio::steady_timer::time_point::max());
      co_await s->task->drained.async_wait(kAwait);
      if (s->closed) co_return;
    }
    std::optional<std::optional<Frame>> item = s->frames->ready();
    if (!item) {
      std::optional<Frame> frame = co_await s->frames->next();
      if (s->closed) co_return;
      item.emplace(std::move(frame));
    }
    if (*item) {
      if (!c->answer_waits()) c->last_taken = Clock::now();
      s->pending_bytes += (**item)->size();
      s->pending.push_back(std::move(**item));
    } else {
      s->frames_ended = true;
    }
    nghttp2_session_resume_data(c->session, s->id);
    c->kick();
    if (s->frames_ended) {
      // The subscription goes now; the bytes held are still sent.
      s->frames.reset();
      co_return;
    }
  }
}

asio::awaitable<void> answer_stream_json(std::shared_ptr<Connection> c, std::shared_ptr<H2Stream> s,
                                         BodyRead body) {
  // A stream reset before its handler first ran is not answered, nor is
  // anything made for it.
  if (s->closed || c->ended) co_return;
  Response response = co_await answer_json(*c->state, s->head, s->route, std::move(body));
  if (s->closed || c->ended) co_return;
  // A large events page is streamed: its pieces are fed as the window
  // takes them, as an event stream's frames are.
  if (response.stream && !head_only(*s))
    s->task = std::make_unique<FrameTask>(c->socket.get_executor());
  submit(*c, *s, response);
  if (s->frames) co_await pump_frames(c, s);
}

asio::awaitable<void> answer_events(std::shared_ptr<Connection> c, std::shared_ptr<H2Stream> s) {
  Response response =
      co_await events_stream_handler(*c->state, s->route.id, s->route.query, s->head.fields);
  if (s->closed || c->ended) co_return;
  submit(*c, *s, response);
  if (s->frames) co_await pump_frames(c, s);
}

void log_failure(const std::exception_ptr& error, const char* what) noexcept {
  if (!error || rt::is_cancellation(error)) return;
  try {
    log::warn(log::target::agent, what, {{"error", rt::describe_exception(error)}});
  } catch (...) {
    // Nothing sensible is left to do when logging itself fails.
  }
}

constexpr const char* kStreamFailed = "an agent endpoint HTTP/2 stream failed";

// Logs what escapes a request's task, but for its cancellation; holds
// nothing, so spawning one costs no allocation of its own.
struct LogFailure {
  void operator()(const std::exception_ptr& error) const noexcept {
    log_failure(error, kStreamFailed);
  }
};

// The completion of a stream's handler, which holds the stream. The
// handler's cancellation slot points into a signal the stream owns, and the
// spawn machinery reaches that slot until this completion has run: after
// the handler's own frame, and the share of the stream it held, are gone.
// So the stream, and its signal, go no earlier than this completion.
struct StreamDone {
  std::shared_ptr<H2Stream> stream;
  const char* what;
  void operator()(const std::exception_ptr& error) const noexcept { log_failure(error, what); }
};

// A JSON request's handler is cancelled when its stream closes before the
// answer (the client reset it, or the connection ended), as on HTTP/1.1
// when the client leaves: what it started, such as a listing's adapter,
// stops with it.
void start_json(Connection& c, const std::shared_ptr<Connection>& self,
                const std::shared_ptr<H2Stream>& s, BodyRead body) {
  s->answered = true;
  s->body.clear();
  s->body.shrink_to_fit();
  if (s->body_timer) s->body_timer->cancel();
  s->answer_cancel = std::make_unique<asio::cancellation_signal>();
  asio::co_spawn(
      c.socket.get_executor(), answer_stream_json(self, s, std::move(body)),
      asio::bind_cancellation_slot(s->answer_cancel->slot(), StreamDone{s, kStreamFailed}));
}

// A JSON request's body must be complete within the body time-out, counted
// from its headers. A stream that misses it is reset (CANCEL) without an
// answer and its DATA so far is dropped, as the HTTP/1.1 connection that
// misses it is closed.
asio::awaitable<void> watch_body(std::shared_ptr<Connection> c, std::shared_ptr<H2Stream> s) {
  co_await s->body_timer->async_wait(kAwait);
  if (s->answered || s->closed || c->ended) co_return;
  s->answered = true;
  s->body.clear();
  s->body.shrink_to_fit();
  nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
  c->kick();
}

void start_events(Connection& c, const std::shared_ptr<Connection>& self,
                  const std::shared_ptr<H2Stream>& s) {
  s->answered = true;
  s->task = std::make_unique<FrameTask>(c.socket.get_executor());
  asio::co_spawn(c.socket.get_executor(), answer_events(self, s),
                 asio::bind_cancellation_slot(s->task->cancel.slot(),
                                              StreamDone{s, "an event stream failed"}));
}

void answer_now(Connection& c, H2Stream& s, Response response) {
  s.answered = true;
  submit(c, s, response);
}

// --- session callbacks ---

// The length a content-length field declares: 0 when it is not a number,
// the largest value when it is too large for one.
std::optional<std::uint64_t> declared_length(const Fields& fields) {
  const auto length = find_field(fields, "content-length");
  if (!length) return std::nullopt;
  std::uint64_t declared = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return declared;
}

// The request's headers are complete: the head decision, then its answer.
void on_request_head(Connection& c, const std::shared_ptr<H2Stream>& s) {
  auto self = c.self.lock();
  Decision decision =
      decide(*c.state, s->head, BodyAhead{declared_length(s->head.fields), !s->upload_done});
  if (shows_token(decision) && c.ticket) c.ticket->authenticate();
  if (auto* now = std::get_if<AnswerNow>(&decision))
    return answer_now(c, *s, std::move(now->response));
  if (const auto* events = std::get_if<StreamEvents>(&decision)) {
    s->route = events->route;
    return start_events(c, self, s);
  }
  const NeedsBody& needs = std::get<NeedsBody>(decision);
  s->route = needs.route;
  s->body_limit = needs.limit;
  if (s->upload_done) return start_json(c, self, s, BodyRead(std::move(s->body)));
  s->wants_body = true;
  s->body_timer =
      std::make_unique<asio::steady_timer>(c.socket.get_executor(), c.state->timing.body_timeout);
  asio::co_spawn(c.socket.get_executor(), watch_body(self, s), LogFailure{});
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Connection& c = conn(user_data);
  try {
    c.streams.push_back(c.new_stream(frame->hd.stream_id));
  } catch (...) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  c.streams.back()->begun = Clock::now();
  c.idle_deadline = Clock::time_point::max();
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Stream* s = conn(user_data).peek(frame->hd.stream_id);
  if (!s) return 0;
  s->header_bytes += namelen + valuelen;
  if (s->header_bytes > kHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  try {
    if (n == ":method") s->head.method = v;
    else if (n == ":path") s->head.target = v;
    else if (!n.starts_with(':')) s->add_field(n, v);
  } catch (...) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Connection& c = conn(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto s = c.find(frame->hd.stream_id);
  if (!s) return 0;
  try {
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (end) s->upload_done = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s->head_done = true;
      s->end_fields();
      on_request_head(c, s);
    } else if (end && s->wants_body && !s->answered) {
      start_json(c, c.self.lock(), s, BodyRead(std::move(s->body)));
    }
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t len, void* user_data) {
  Connection& c = conn(user_data);
  auto s = c.find(stream_id);
  // DATA of a request that is not collecting a body (refused, answered,
  // not a JSON path) is dropped unread.
  if (!s || !s->wants_body || s->answered) return 0;
  try {
    if (s->body.size() + len > s->body_limit) {
      start_json(c, c.self.lock(), s, BodyRead(std::unexpected(std::string(kLengthLimitExceeded))));
      return 0;
    }
    s->body.append(reinterpret_cast<const char*>(data), len);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// The last frame of an answer is sent: a session its creation made goes to
// the connection until the bytes are written. An answer that ended before
// its request's upload did ends the upload: RST_STREAM with NO_ERROR tells
// the client to stop sending.
int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  Connection& c = conn(user_data);
  H2Stream* s = c.peek(frame->hd.stream_id);
  if (s && s->created) {
    try {
      c.answered_creations.push_back({std::move(s->created), 0});
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  if (!s || s->upload_done) return 0;
  if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0)
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  Connection& c = conn(user_data);
  auto it = c.position(stream_id);
  if (it == c.streams.end()) return 0;
  std::shared_ptr<H2Stream> s = std::move(*it);
  *it = std::move(c.streams.back());
  c.streams.pop_back();
  if (c.recent == s.get()) c.recent = nullptr;
  drop_stream(*s);
  if (c.streams.empty() && !c.ended)
    c.idle_deadline = Clock::now() + c.state->timing.header_timeout;
  // A stream no task holds any more is kept for a later one.
  if (s.use_count() == 1 && c.spare.size() < kMaxStreams) c.spare.push_back(std::move(s));
  return 0;
}

// --- socket I/O ---

// The read buffer of the calling thread, made on its first read.
std::uint8_t* read_buffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer = std::make_unique<std::uint8_t[]>(kReadBatch);
  return buffer.get();
}

// The client ended its side of the connection: a half-close that still
// waits for the answers of the streams it opened, or a close. GOAWAY says
// that no new stream is taken; the session then ends by itself once the
// streams in flight are answered (the writer finds nothing left to read or
// write). GOAWAY is also the first write after the client's end, which a
// closed socket answers with a reset: that ends the connection, and with
// it the streams' handlers.
asio::awaitable<void> after_client_end(Connection& c) {
  nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(c.session), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  c.kick();
  co_await until_reset(c.socket);
}

// Reads straight into the thread's buffer and hands what came to the
// session at once; waits for the socket only when it has nothing, so that a
// connection that sends nothing holds no buffer of its own (and so that the
// end of the client's stream is met by a plain read, see watch_client in
// server.cpp).
asio::awaitable<void> read_loop(Connection& c) {
  for (;;) {
    std::uint8_t* buffer = read_buffer();
    const ssize_t n = ::recv(c.socket.native_handle(), buffer, kReadBatch, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;  // reset, or another failure
      // Nothing more now. No other task runs between the read that found
      // nothing and this wait's registration, so no arrival is missed.
      auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read, kAwait);
      if (ec) co_return;
      continue;
    }
    if (n == 0) {
      co_await after_client_end(c);
      co_return;
    }
    const ssize_t used = nghttp2_session_mem_recv(c.session, buffer, static_cast<std::size_t>(n));
    c.kick();
    if (used < 0) {
      // A connection error: the session has queued its GOAWAY. The writer
      // sends it and then ends the connection; this bounds the wait.
      asio::steady_timer grace(c.socket.get_executor(), kGoawayGrace);
      co_await grace.async_wait(kAwait);
      co_return;
    }
    // Other connections get their turn before this one reads again, as a
    // client that keeps sending would otherwise hold the thread.
    co_await rt::yield_now();
  }
}

asio::awaitable<void> write_loop(Connection& c) {
  std::string out;
  for (;;) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c.session, &data);
      if (n < 0) co_return;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      // The answers whose last frames this call made end here.
      for (auto& created : c.answered_creations)
        if (created.end == 0) created.end = out.size();
    }
    if (!out.empty()) {
      if (!c.answer_waits()) c.last_taken = Clock::now();
      c.writing = true;
      auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(out), kAwait);
      c.writing = false;
      // An answer whose bytes all went out reached the client's side, even
      // when a later part of the same write failed.
      for (auto& created : c.answered_creations)
        if (created.end != 0 && created.end <= n) created.session->delivered();
      c.answered_creations.clear();
      if (ec) co_return;
      continue;
    }
    // Nothing more to read or write: the session ended (GOAWAY sent).
    if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) co_return;
    // write_wanted never expires: only kick() ends this wait.
    c.writer_waits = true;
    co_await c.write_wanted.async_wait(kAwait);
    c.writer_waits = false;
  }
}

// When the connection's limits are next to be looked at: the earliest of
// their deadlines ahead (while streams are open, at least once a time-out:
// anything that happens meanwhile sets a deadline at least that far ahead);
// nullopt once one has passed. The limits: a request's header block
// complete the header time-out after it began; some byte of the answers
// that wait taken within the send time-out; a request that showed the
// token by the first request's deadline; and while no stream is open, the
// idle deadline.
std::optional<Clock::time_point> next_look(const Connection& c, Clock::time_point now) {
  const EndpointTiming& timing = c.state->timing;
  Clock::time_point next = Clock::time_point::max();
  for (const auto& s : c.streams) {
    if (s->head_done) continue;
    const Clock::time_point due = s->begun + timing.header_timeout;
    if (due <= now) return std::nullopt;
    next = std::min(next, due);
  }
  if (c.answer_waits()) {
    const Clock::time_point due = c.last_taken + timing.send_timeout;
    if (due <= now) return std::nullopt;
    next = std::min(next, due);
  }
  if (!c.ticket->authenticated()) {
    if (c.authenticate_by <= now) return std::nullopt;
    next = std::min(next, c.authenticate_by);
  }
  if (!c.streams.empty())
    return std::min(next, now + std::min(timing.header_timeout, timing.send_timeout));
  if (c.idle_deadline <= now) return std::nullopt;
  return std::min(next, c.idle_deadline);
}

// Watches the connection's time limits (next_look). Once one has passed,
// the connection is sent GOAWAY (RFC 9113 section 6.8: a peer learns which
// streams were processed) and closed after a moment for it to be read, at
// once when the writer waits for the client to take bytes anyway.
asio::awaitable<void> watch_limits(Connection& c) {
  for (;;) {
    co_await c.idle.async_wait(kAwait);
    const std::optional<Clock::time_point> next = next_look(c, Clock::now());
    if (!next) break;
    c.idle.expires_at(*next);
  }
  nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
  c.kick();
  if (c.writing) co_return;
  asio::steady_timer grace(c.socket.get_executor(), kGoawayGrace);
  co_await grace.async_wait(kAwait);
}

}  // namespace

asio::awaitable<void> serve_h2_connection(tcp::socket socket, std::string received,
                                          std::shared_ptr<const EndpointState> state,
                                          Clock::time_point first_request_by,
                                          Admission::Ticket& ticket) {
  auto c = std::make_shared<Connection>(std::move(socket), std::move(state), ticket);
  c->self = c;
  c->authenticate_by = first_request_by;

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  const int made = nghttp2_session_server_new(&c->session, callbacks, c.get());
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) co_return;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  c->idle_deadline = first_request_by;
  c->idle.expires_at(first_request_by);

  if (!received.empty()) {
    const ssize_t used = nghttp2_session_mem_recv(
        c->session, reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
    if (used < 0) co_return;
    std::string().swap(received);
  }

  auto ex = c->socket.get_executor();
  auto group =
      asio::experimental::make_parallel_group(asio::co_spawn(ex, read_loop(*c), asio::deferred),
                                              asio::co_spawn(ex, write_loop(*c), asio::deferred),
                                              asio::co_spawn(ex, watch_limits(*c), asio::deferred));
  co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  // Every stream's answer goes with the connection, its subscription too,
  // and the sessions of creations whose answers were not written.
  c->ended = true;
  c->ticket = nullptr;
  c->answered_creations.clear();
  for (auto& s : c->streams) drop_stream(*s);
  c->recent = nullptr;
  c->streams.clear();
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
}

}  // namespace radu::agent::http

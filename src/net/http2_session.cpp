#include "net/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/ascii.hpp"
#include "log/log.hpp"
#include "net/runtime.hpp"

namespace brenvik::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto use_awaitable_t = asio::use_awaitable;
constexpr std::string_view kNetTarget = "brenvik::net";

// The same bound as for an HTTP/1.1 head: pseudo-headers and fields together,
// counted as HPACK counts them (name + value + 32 per field).
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 100;

// Request body bytes one connection may have in the front at once: bodies
// kept whole, pieces of streamed bodies not yet taken by their handler, and
// what the client may still send under the windows it has been given. The
// streams' flow-control windows are what hold a client to it.
constexpr std::size_t kConnectionBudget = 4 * 1024 * 1024;
// Every stream's window at its start (SETTINGS_INITIAL_WINDOW_SIZE). The
// budget keeps this much for each stream the connection may have open, so
// a new stream can always send its first bytes.
constexpr std::uint32_t kStreamWindow = 16 * 1024;
// The rest of the budget, lent to streams whose bodies need more than their
// first window: a body the route keeps whole gets room for all of it (a
// stream waits in line until that much is free), a streamed body a wider
// window when there is room to spare. A route keeping more than this could
// have a body that never arrives whole, so the routes' limits stay below.
constexpr std::size_t kLendable = kConnectionBudget - std::size_t{kMaxConcurrentStreams} * kStreamWindow;
static_assert(kLendable >= 2 * 1024 * 1024, "the largest kept body (the chat route's) must fit the budget");
// The window of a streamed body when room allows.
constexpr std::size_t kStreamedWindow = 256 * 1024;
// The connection's window: twice the budget, so that nghttp2 handing window
// back in batches (once half of it is due) never keeps a stream from using
// the window it has been given. The streams' windows add up to the budget.
constexpr std::int32_t kConnectionWindow = 2 * kConnectionBudget;
constexpr std::size_t kReadStep = 16 * 1024;
// Frames gathered into one socket write; nghttp2's own flow control bounds
// how much reply data can be waiting beyond this.
constexpr std::size_t kWriteBatch = 64 * 1024;

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Fields that describe an HTTP/1 connection; HTTP/2 forbids them.
bool is_connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values when the frame is queued.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// One step of a streamed body, in a form a parallel group can carry (it
// needs a default-constructible result).
struct Pulled {
  bool broke = false;
  std::optional<std::string> piece;  // nullopt at the end of the body
  std::string why;
};

asio::awaitable<Pulled> pull_from(ChunkSource& source) {
  auto next = co_await source.next();
  Pulled out;
  if (next) {
    out.piece = std::move(*next);
  } else {
    out.broke = true;
    out.why = next.error().display();
  }
  co_return out;
}

class Session;

// The body of a request whose route streams it (Service::streams_body). The
// stream's flow-control window is given back only for the bytes the handler
// has taken, so a client sends at most one window ahead of the relay.
class StreamedBody final : public BodySource {
 public:
  StreamedBody(Session& session, std::int32_t id, std::optional<std::uint64_t> length,
               const asio::any_io_executor& executor)
      : session_(session), id_(id), length_(length), wake_(executor, asio::steady_timer::time_point::max()) {}

  std::optional<std::uint64_t> length() const override { return length_; }
  asio::awaitable<Result<std::optional<std::string_view>, ErrorSource>> next() override;
  bool broken() const override { return broken_; }

  // The handler is waiting for the client's next bytes.
  bool waiting() const { return waiting_; }

  void arrived(const uint8_t* data, std::size_t size) {
    pending_.append(reinterpret_cast<const char*>(data), size);
    wake_.cancel();
  }
  void ended() {
    ended_ = true;
    wake_.cancel();
  }
  // The stream closed (reset by the client, or the connection ended).
  void closed() {
    if (!ended_) broken_ = true;
    wake_.cancel();
  }
  bool complete() const { return ended_; }

 private:
  Session& session_;
  std::int32_t id_;
  std::optional<std::uint64_t> length_;
  std::string pending_;  // arrived, not yet taken
  std::string handed_;   // the piece last handed out
  bool ended_ = false;
  bool broken_ = false;
  bool waiting_ = false;
  asio::steady_timer wake_;
};

struct Stream {
  Stream(const asio::any_io_executor& executor, FrontLoadSlot& load)
      : reset(executor, asio::steady_timer::time_point::max()), body_timer(executor), load(&load) {}
  ~Stream() {
    if (counted_request) {
      load->requests.fetch_sub(1, std::memory_order_relaxed);
      Runtime::note_work();
    }
    if (counted_stream) load->streams.fetch_sub(1, std::memory_order_relaxed);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::int32_t id = 0;
  // Owns every byte the request's views point at; a deque never moves its
  // elements, so views into short (inline) strings stay valid too.
  std::deque<std::string> strings;
  Request request;
  std::optional<std::string_view> authority;
  std::size_t limit = 0;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool started = false;
  // nghttp2 has closed the stream (reset by the client, or completed); no
  // frame may be submitted for it any more.
  bool closed = false;
  // A handler or a body pull is running and waits on `reset`.
  bool busy = false;

  // Reply body: `out` from `out_pos` is what nghttp2 may take next.
  std::string out;
  std::size_t out_pos = 0;
  bool eof = false;
  bool pulling = false;
  std::unique_ptr<ChunkSource> source;
  // Set when the route streams the request body; the handler then starts
  // with the head.
  std::unique_ptr<StreamedBody> body_in;

  // Never expires; cancelled when the stream closes under a running handler
  // or body pull, which the coroutine races against this wait.
  asio::steady_timer reset;

  // The request body's share of the connection's budget. `held`: bytes
  // received and not yet given back to the connection's window (kept, or
  // waiting for the handler). `lent`: window granted beyond kStreamWindow;
  // `wants`, while the stream waits in line for it.
  std::size_t held = 0;
  std::size_t lent = 0;
  std::size_t wants = 0;
  // A kept body's announced length, when the route keeps all of it: the
  // room the body is given once it may arrive.
  std::size_t announced = 0;
  // The request body is still arriving: its head has been read, its end not.
  bool body_open = false;
  // The body time limit: when the body last made progress, and the timer
  // that checks it.
  std::chrono::steady_clock::time_point last_progress;
  asio::steady_timer body_timer;

  // In flight from the handler's start, streaming from a streamed reply's
  // head, until the stream object is gone.
  FrontLoadSlot* load;
  bool counted_request = false;
  bool counted_stream = false;

  std::string_view keep(const uint8_t* data, std::size_t size) {
    return strings.emplace_back(reinterpret_cast<const char*>(data), size);
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket& socket, std::shared_ptr<Service> service, FrontLoadSlot& load,
          std::chrono::steady_clock::duration body_timeout)
      : socket_(socket), executor_(socket.get_executor()), service_(std::move(service)), wake_(executor_),
        load_(load), body_timeout_(body_timeout) {}
  ~Session() {
    if (h2_) nghttp2_session_del(h2_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::on_stream_close);
    // Window updates are ours to send: for body bytes once they are no
    // longer held (see on_data_chunk).
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_server_new2(&h2_, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    return nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
  }

  // The handler has taken `size` bytes of a streamed body: the client may
  // send that many more on the stream.
  void consumed(std::int32_t id, std::size_t size) {
    if (finished_) return;
    Stream* stream = find(id);
    // A closed stream's bytes were given back when it closed.
    if (!stream || stream->closed) return;
    stream->held -= std::min(stream->held, size);
    stream->last_progress = std::chrono::steady_clock::now();
    give_back(id, size);
    kick();
  }

  // The handler of a streamed body starts waiting for the client: the body
  // time limit counts from now.
  void body_waits(std::int32_t id) {
    if (Stream* stream = find(id)) stream->last_progress = std::chrono::steady_clock::now();
  }

  asio::awaitable<void> run(std::string_view received) {
    auto self = shared_from_this();
    if (!feed(received)) reader_done_ = true;
    auto reader = asio::co_spawn(executor_, read_loop(), asio::deferred);
    auto writer = asio::co_spawn(executor_, write_loop(), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(reader), std::move(writer));
    co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    finish();
  }

  // No new streams; those already opened are answered. nghttp2 then wants
  // neither to read nor to write once the last of them is done, which ends
  // both loops.
  void goaway() {
    if (finished_ || goaway_sent_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    kick();
  }

 private:
  static Session& of(void* user_data) { return *static_cast<Session*>(user_data); }

  Stream* find(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(h2_, id));
  }

  std::shared_ptr<Stream> shared(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  bool feed(std::string_view bytes) {
    const auto rv = nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) {
      log::debug(kNetTarget, "HTTP/2 session ended: {}", nghttp2_strerror(static_cast<int>(rv)));
      return false;
    }
    return true;
  }

  // The writer waits on `wake_`; anything that may have queued frames wakes it.
  void kick() { wake_.cancel(); }

  asio::awaitable<void> read_loop() {
    std::vector<char> buffer(kReadStep);
    while (!reader_done_ && !writer_done_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) break;
      if (!feed(std::string_view(buffer.data(), n))) break;
      kick();
      if (nghttp2_session_want_read(h2_) == 0 && nghttp2_session_want_write(h2_) == 0) break;
    }
    reader_done_ = true;
    kick();
  }

  asio::awaitable<void> write_loop() {
    std::string out;
    for (;;) {
      out.clear();
      bool failed = false;
      while (out.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(h2_, &data);
        if (n < 0) {
          log::debug(kNetTarget, "HTTP/2 session ended: {}", nghttp2_strerror(static_cast<int>(n)));
          failed = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
        if (ec) break;
        if (!failed) continue;
      }
      if (failed || reader_done_) break;
      if (nghttp2_session_want_read(h2_) == 0 && nghttp2_session_want_write(h2_) == 0) break;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(use_tuple);
    }
    writer_done_ = true;
    // The reader may still be waiting for bytes from a client no longer served.
    error_code ignored;
    socket_.cancel(ignored);
  }

  // The connection is over: every request still running is cancelled as if
  // its client had gone away.
  void finish() {
    finished_ = true;
    for (auto& [id, stream] : streams_) {
      stream->closed = true;
      stream->reset.cancel();
      stream->body_timer.cancel();
      if (stream->body_in) stream->body_in->closed();
    }
    streams_.clear();
    waiting_.clear();
  }

  static int on_begin_headers(nghttp2_session* h2, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = of(user_data);
    auto stream = std::make_shared<Stream>(self.executor_, self.load_);
    stream->id = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(h2, stream->id, stream.get());
    self.streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t namelen,
                       const uint8_t* value, std::size_t valuelen, uint8_t, void* user_data) {
    // Trailers are read and dropped, as over HTTP/1.1.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = of(user_data);
    Stream* stream = self.find(frame->hd.stream_id);
    if (!stream) return 0;
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > kHeaderLimit) {
      stream->headers_too_large = true;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (!n.empty() && n.front() == ':') {
      if (n == ":method") stream->request.method = stream->keep(value, valuelen);
      else if (n == ":path") stream->request.target = stream->keep(value, valuelen);
      else if (n == ":authority") stream->authority = stream->keep(value, valuelen);
      return 0;
    }
    stream->request.headers.push_back({stream->keep(name, namelen), stream->keep(value, valuelen)});
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, std::int32_t stream_id, const uint8_t* data, std::size_t len,
                           void* user_data) {
    // Bytes are given back to the windows as soon as they are no longer
    // held: at once when dropped, when the handler takes them from a
    // streamed body, when the handler is done with a body kept whole.
    auto& self = of(user_data);
    Stream* stream = self.find(stream_id);
    if (!stream || stream->closed) {
      self.give_back(stream_id, len);
      return 0;
    }
    stream->last_progress = std::chrono::steady_clock::now();
    if (stream->body_in) {
      stream->held += len;
      stream->body_in->arrived(data, len);
      return 0;
    }
    if (stream->started) {
      self.give_back(stream_id, len);
      return 0;
    }
    auto& body = stream->request.body;
    const std::size_t room = stream->limit - std::min(stream->limit, body.size());
    const std::size_t keep = std::min(len, room);
    body.append(reinterpret_cast<const char*>(data), keep);
    stream->held += keep;
    if (keep < len) {
      if (!stream->request.body_over_limit) {
        // The rest is dropped as it comes: a first window's worth of room
        // is enough for it, handed back piece by piece. (nghttp2 gives a
        // window back once half of it is due, which the kept bytes would
        // hold off for ever.)
        stream->request.body_over_limit = true;
        self.narrow(stream_id);
      }
      self.give_back(stream_id, len - keep);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* h2, const nghttp2_frame* frame, void* user_data) {
    auto& self = of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = self.find(frame->hd.stream_id);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (stream && end_stream) {
      stream->body_open = false;
      if (stream->wants > 0) self.leave_line(*stream);
    }
    if (stream && stream->body_in) {
      if (end_stream) stream->body_in->ended();
      return 0;
    }
    if (!stream || stream->started) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (stream->headers_too_large) {
        log::debug(kNetTarget, "HTTP/2 request headers over {} bytes; stream refused", kHeaderLimit);
        nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
        stream->started = true;  // never handled
        return 0;
      }
      auto& request = stream->request;
      request.path = target_path(request.target);
      // HTTP/2 carries the host in :authority; handlers see it as over HTTP/1.1.
      if (stream->authority && !request.header("host")) {
        request.headers.push_back({"host", *stream->authority});
      }
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0 && self.service_->streams_body(request)) {
        std::optional<std::uint64_t> length;
        if (auto declared = request.header("content-length"); declared && !declared->empty()) {
          std::uint64_t n = 0;
          bool digits = true;
          for (char c : *declared) {
            if (c < '0' || c > '9') digits = false;
            else n = n * 10 + static_cast<std::uint64_t>(c - '0');
          }
          if (digits) length = n;
        }
        stream->body_in = std::make_unique<StreamedBody>(self, stream->id, length, self.executor_);
        request.body_stream = stream->body_in.get();
        // A wider window when the budget has room to spare and no kept
        // body is waiting for it.
        if (self.waiting_.empty() && self.lendable_ >= kStreamedWindow - kStreamWindow) {
          stream->wants = kStreamedWindow - kStreamWindow;
          self.lend(*stream);
        }
        self.open_body(self.shared(stream->id));
        self.start(self.shared(stream->id));
        return 0;
      }
      stream->limit = self.service_->body_limit(request.method, request.path);
      if (!end_stream) {
        // The body is kept whole: the stream gets window for as much of it
        // as the route keeps, and a body that may be larger a first window
        // more, to find out (bytes beyond the limit are dropped as they come).
        std::optional<std::size_t> declared;
        if (auto length = request.header("content-length"); length && !length->empty()) {
          std::size_t n = 0;
          for (char c : *length) {
            if (c < '0' || c > '9' || n > stream->limit) break;
            n = n * 10 + static_cast<std::size_t>(c - '0');
          }
          declared = n;
        }
        const std::size_t keeps = std::min(declared.value_or(stream->limit), stream->limit);
        const bool fits = declared && *declared <= stream->limit;
        const std::size_t window = fits ? keeps : keeps + kStreamWindow;
        if (fits) stream->announced = keeps;
        stream->wants = window > kStreamWindow ? std::min(window - kStreamWindow, kLendable) : 0;
        if (stream->wants == 0) {
          request.body.reserve(stream->announced);
        } else if (self.waiting_.empty() && self.lendable_ >= stream->wants) {
          self.lend(*stream);
        } else {
          self.waiting_.push_back(stream->id);
        }
        self.open_body(self.shared(stream->id));
      }
    }
    if (end_stream) self.start(self.shared(stream->id));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    auto& self = of(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    auto stream = std::move(it->second);
    self.streams_.erase(it);
    stream->closed = true;
    stream->body_open = false;
    stream->body_timer.cancel();
    self.settle(*stream);
    if (stream->body_in) stream->body_in->closed();
    if (stream->busy) {
      log::debug(kNetTarget, "HTTP/2 stream {} closed by the client ({}); request cancelled", stream_id,
                 nghttp2_http2_strerror(error_code));
      // Completes the coroutine's wait later, never inside this callback.
      stream->reset.cancel();
    }
    return 0;
  }

  // `size` bytes of the stream's body are no longer held: the client may
  // send that many more, on the stream and on the connection.
  void give_back(std::int32_t id, std::size_t size) {
    if (size == 0 || finished_) return;
    nghttp2_session_consume(h2_, id, size);
  }

  // Lends the stream the room it wants from the budget and widens its window.
  void lend(Stream& stream) {
    lendable_ -= stream.wants;
    stream.lent = stream.wants;
    stream.wants = 0;
    // Relative to the window the stream has: it may still change with the
    // client's acknowledgement of the initial window setting.
    const std::int32_t now = nghttp2_session_get_stream_effective_local_window_size(h2_, stream.id);
    if (now >= 0) {
      nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, stream.id,
                                            now + static_cast<std::int32_t>(stream.lent));
    }
    if (!stream.body_in) stream.request.body.reserve(stream.announced);
    stream.last_progress = std::chrono::steady_clock::now();
  }

  // Takes the stream's window back to a first window (what the initial
  // window setting gives it once the client has acknowledged it).
  void narrow(std::int32_t id) {
    const std::int32_t now = nghttp2_session_get_stream_effective_local_window_size(h2_, id);
    const auto first = static_cast<std::int32_t>(
        nghttp2_session_get_local_settings(h2_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE));
    if (now > first) nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, id, first);
  }

  // The stream holds nothing of the budget any more: its bytes go back to
  // the connection's window (its own no longer matters), its room to those
  // waiting in line.
  void settle(Stream& stream) {
    if (finished_) return;
    if (stream.held > 0) nghttp2_session_consume_connection(h2_, stream.held);
    stream.held = 0;
    lendable_ += stream.lent;
    stream.lent = 0;
    leave_line(stream);
  }

  // A stream waiting for room no longer needs it (its body has ended or it
  // is gone); those behind it may get theirs.
  void leave_line(Stream& stream) {
    if (stream.wants > 0) {
      stream.wants = 0;
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), stream.id), waiting_.end());
    }
    // First come, first served: a large body is not overtaken for ever by
    // smaller ones behind it.
    while (!waiting_.empty()) {
      Stream* next = find(waiting_.front());
      if (!next || next->closed || next->wants == 0) {
        waiting_.pop_front();
        continue;
      }
      if (next->wants > lendable_) break;
      waiting_.pop_front();
      lend(*next);
    }
    kick();
  }

  // Starts the body time limit of a stream whose body is to come.
  void open_body(const std::shared_ptr<Stream>& stream) {
    if (!stream) return;
    stream->body_open = true;
    stream->last_progress = std::chrono::steady_clock::now();
    if (body_timeout_ > std::chrono::steady_clock::duration::zero()) {
      arm_body_timer(stream, stream->last_progress + body_timeout_);
    }
  }

  void arm_body_timer(const std::shared_ptr<Stream>& stream, std::chrono::steady_clock::time_point when) {
    stream->body_timer.expires_at(when);
    stream->body_timer.async_wait(
        [session = weak_from_this(), weak = std::weak_ptr<Stream>(stream)](const error_code& ec) {
          if (ec) return;
          auto self = session.lock();
          auto stream = weak.lock();
          if (self && stream) self->check_body(stream);
        });
  }

  // Whether the body's next bytes are the client's to send: not while the
  // stream waits in line for room, nor while the handler of a streamed body
  // is busy elsewhere (the client may be out of window).
  static bool waits_on_client(const Stream& stream) {
    if (stream.wants > 0) return false;
    if (stream.body_in) return stream.body_in->waiting();
    return true;
  }

  // A body that has made no progress for the time limit has its stream
  // reset; closing it gives back what it holds.
  void check_body(const std::shared_ptr<Stream>& stream) {
    if (finished_ || stream->closed || !stream->body_open) return;
    const auto now = std::chrono::steady_clock::now();
    if (!waits_on_client(*stream)) stream->last_progress = now;
    const auto due = stream->last_progress + body_timeout_;
    if (due > now) {
      arm_body_timer(stream, due);
      return;
    }
    log::debug(kNetTarget, "HTTP/2 stream {}: request body timed out; stream reset", stream->id);
    stream->body_open = false;
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
    kick();
  }

  void start(std::shared_ptr<Stream> stream) {
    if (!stream) return;
    stream->started = true;
    stream->busy = true;
    stream->counted_request = true;
    load_.requests.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(executor_, answer(shared_from_this(), std::move(stream)), asio::detached);
  }

  // Runs on the connection's worker, in its own coroutine, so streams are
  // handled side by side; a reset stream's cancellation reaches whatever the
  // handler awaits, as a client disconnect does over HTTP/1.1.
  // `self` keeps the session alive until the coroutine has run, which may be
  // after the connection has ended.
  asio::awaitable<void> answer(std::shared_ptr<Session> /*self*/, std::shared_ptr<Stream> stream) {
    Reply reply;
    std::exception_ptr failure;
    if (!stream->closed && !finished_) {
      // Whichever ends first cancels the other (terminal among the bits), and
      // the group returns only once both have ended.
      auto handler = asio::co_spawn(executor_, service_->handle(stream->request), asio::deferred);
      auto reset = stream->reset.async_wait(asio::deferred);
      auto group = asio::experimental::make_parallel_group(std::move(handler), std::move(reset));
      auto [order, thrown, handled, ec] = co_await group.async_wait(asio::experimental::wait_for_one(), use_awaitable_t);
      failure = thrown;
      reply = std::move(handled);
      if (!failure) service_->finish(stream->request, reply);
    }
    stream->busy = false;
    if (stream->closed || finished_) co_return;
    if (stream->body_in && !stream->body_in->complete()) {
      // Answered before the body ended: what the client still sends is
      // dropped as it comes. The stream keeps its window until it closes.
      give_back(stream->id, stream->held);
      stream->held = 0;
      stream->body_in.reset();
      stream->request.body_stream = nullptr;
    } else {
      // The body is whole and the handler done with it.
      std::string().swap(stream->request.body);
      settle(*stream);
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log::error(log::target::server, "request handler failed: {}", e.what());
      } catch (...) {
        log::error(log::target::server, "request handler failed: unknown exception");
      }
      reply = Reply::empty(500);
    }
    submit(*stream, std::move(reply));
    kick();
  }

  void submit(Stream& stream, Reply reply) {
    const bool head_only = stream.request.method == "HEAD";
    const bool no_body = status_has_no_body(reply.status);
    const std::string status = std::to_string(reply.status);
    std::string length;

    std::vector<nghttp2_nv> nva;
    nva.reserve(reply.headers.size() + 2);
    nva.push_back(make_nv(":status", status));
    bool has_length = false;
    for (auto& [name, value] : reply.headers) {
      std::transform(name.begin(), name.end(), name.begin(), ascii::lower);
      if (is_connection_specific(name)) continue;
      if (name == "content-length") {
        if (no_body) continue;
        has_length = true;
      }
      nva.push_back(make_nv(name, value));
    }

    bool has_data = false;
    if (auto* bytes = std::get_if<std::string>(&reply.body)) {
      if (!no_body && !has_length) {
        length = std::to_string(bytes->size());
        nva.push_back(make_nv("content-length", length));
      }
      if (!no_body && !head_only && !bytes->empty()) {
        stream.out = std::move(*bytes);
        stream.eof = true;
        has_data = true;
      }
    } else if (auto& source = std::get<std::unique_ptr<ChunkSource>>(reply.body); source && !no_body && !head_only) {
      stream.source = std::move(source);
      has_data = true;
      stream.counted_stream = true;
      load_.streams.fetch_add(1, std::memory_order_relaxed);
    }

    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Session::read_body;
    const int rv = nghttp2_submit_response(h2_, stream.id, nva.data(), nva.size(), has_data ? &provider : nullptr);
    if (rv != 0) log::debug(kNetTarget, "HTTP/2 reply not sent: {}", nghttp2_strerror(rv));
  }

  // nghttp2 asks for the next bytes of a reply only while the stream's and
  // the connection's windows have room, so a slow reader stops the pulls and
  // at most one piece per stream is held here.
  static ssize_t read_body(nghttp2_session*, std::int32_t, uint8_t* buf, std::size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user_data) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t left = stream.out.size() - stream.out_pos;
    if (left > 0) {
      const std::size_t n = std::min(left, length);
      std::memcpy(buf, stream.out.data() + stream.out_pos, n);
      stream.out_pos += n;
      if (stream.out_pos == stream.out.size()) {
        stream.out.clear();
        stream.out_pos = 0;
        if (stream.eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
        else of(user_data).pull(stream);
      }
      return static_cast<ssize_t>(n);
    }
    if (stream.eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    of(user_data).pull(stream);
    return NGHTTP2_ERR_DEFERRED;
  }

  void pull(Stream& stream) {
    if (stream.pulling || !stream.source) return;
    auto shared_stream = shared(stream.id);
    if (!shared_stream) return;
    stream.pulling = true;
    stream.busy = true;
    asio::co_spawn(executor_, pull_next(shared_from_this(), std::move(shared_stream)), asio::detached);
  }

  asio::awaitable<void> pull_next(std::shared_ptr<Session> /*self*/, std::shared_ptr<Stream> stream) {
    std::optional<std::string> piece;
    bool broke = false;
    std::string why;
    if (!stream->closed && !finished_) {
      auto pull = asio::co_spawn(executor_, pull_from(*stream->source), asio::deferred);
      auto reset = stream->reset.async_wait(asio::deferred);
      auto group = asio::experimental::make_parallel_group(std::move(pull), std::move(reset));
      auto [order, thrown, next, ec] = co_await group.async_wait(asio::experimental::wait_for_one(), use_awaitable_t);
      if (thrown) {
        broke = true;
        try {
          std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
          why = e.what();
        } catch (...) {
          why = "unknown exception";
        }
      } else {
        broke = next.broke;
        why = std::move(next.why);
        piece = std::move(next.piece);
      }
    }
    stream->pulling = false;
    stream->busy = false;
    if (stream->closed || finished_) co_return;
    if (broke) {
      // Cut off, so the client can tell the reply is incomplete.
      log::debug(kNetTarget, "reply stream broke off: {}", why);
      stream->source.reset();
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    } else {
      if (piece) {
        stream->out = std::move(*piece);
        stream->out_pos = 0;
      } else {
        stream->eof = true;
        stream->source.reset();
      }
      // Fails harmlessly when nghttp2 has not deferred the stream yet.
      nghttp2_session_resume_data(h2_, stream->id);
    }
    kick();
  }

  tcp::socket& socket_;
  asio::any_io_executor executor_;
  std::shared_ptr<Service> service_;
  asio::steady_timer wake_;
  FrontLoadSlot& load_;
  nghttp2_session* h2_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::chrono::steady_clock::duration body_timeout_;
  // The budget not lent out, and the streams with kept bodies waiting for
  // their share of it, in the order they came.
  std::size_t lendable_ = kLendable;
  std::deque<std::int32_t> waiting_;
  bool reader_done_ = false;
  bool writer_done_ = false;
  bool finished_ = false;
  bool goaway_sent_ = false;
};

asio::awaitable<Result<std::optional<std::string_view>, ErrorSource>> StreamedBody::next() {
  for (;;) {
    if (!pending_.empty()) {
      handed_.clear();
      handed_.swap(pending_);
      session_.consumed(id_, handed_.size());
      co_return std::optional<std::string_view>(handed_);
    }
    if (broken_) co_return fail(ErrorSource::custom_other("request stream reset by the client"));
    if (ended_) co_return std::optional<std::string_view>();
    if (!waiting_) session_.body_waits(id_);
    waiting_ = true;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(use_tuple);
    waiting_ = false;
  }
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket& socket, std::string_view received, std::shared_ptr<Service> service,
                                  const RequestTimeouts& timeouts, FrontLoadSlot& load, std::function<void()>& goaway,
                                  bool draining) {
  auto session = std::make_shared<Session>(socket, std::move(service), load, timeouts.body);
  if (!session->init()) {
    log::error(log::target::server, "HTTP/2 session could not be set up");
    co_return;
  }
  if (draining) session->goaway();
  goaway = [weak = std::weak_ptr<Session>(session)] {
    if (auto s = weak.lock()) s->goaway();
  };
  co_await session->run(received);
  goaway = nullptr;
}

}  // namespace brenvik::net

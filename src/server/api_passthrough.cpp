#include "server/api_passthrough.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/ascii.hpp"
#include "log/compiled.hpp"
#include "log/log.hpp"
#include "server/metrics.hpp"
#include "server/outbound_call.hpp"
#include "server/usage_scan.hpp"

namespace brenvik {
namespace {

using ascii::iequals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApiPrefix = "/v1/";

// A stream line longer than this is not read for usage (it is still relayed).
constexpr std::size_t kMaxUsageLine = 1024 * 1024;

// Families counted on their own in /stats; every other path is "other".
constexpr std::array<std::string_view, 17> kFamilies{
    "assistants", "audio",   "batches",      "chat",    "completions", "embeddings", "files",   "fine_tuning",
    "images",     "models",  "moderations",  "realtime", "responses",  "threads",    "uploads", "vector_stores",
    "containers"};

std::string error_json(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})", code, message);
}

// Caps a body of undeclared length at the configured size; past it the
// upstream exchange is broken off and the client gets 413.
class LimitedBody final : public net::BodySource {
 public:
  LimitedBody(net::BodySource& inner, std::uint64_t limit) : inner_(inner), limit_(limit) {}
  std::optional<std::uint64_t> length() const override { return inner_.length(); }
  boost::asio::awaitable<Result<std::optional<std::string_view>, ErrorSource>> next() override {
    auto piece = co_await inner_.next();
    if (piece && *piece) {
      seen_ += (*piece)->size();
      if (seen_ > limit_) {
        over_ = true;
        co_return fail(ErrorSource::from_text("request body over the passthrough limit"));
      }
    }
    co_return piece;
  }
  bool broken() const override { return inner_.broken(); }
  bool over() const { return over_; }
  std::uint64_t seen() const { return seen_; }

 private:
  net::BodySource& inner_;
  std::uint64_t limit_;
  std::uint64_t seen_ = 0;
  bool over_ = false;
};

// What one relayed request leaves in the statistics and the log.
struct Exchange {
  std::shared_ptr<SharedStats> stats;
  std::shared_ptr<Metrics> metrics;
  std::string method;
  std::string path;
  std::string family;
  Clock::time_point start;

  // Once per request, when its reply has been handed on or dropped.
  void observe_duration() const { metrics->observe_request(PathKind::passthrough, Clock::now() - start); }

  void count_error() const { stats->record_passthrough_error(family); }
};

// The upstream's reply body, handed to the client piece by piece as it
// arrives, while a copy of nothing but its usage is read on the side.
class RelayStream final : public net::ChunkSource {
 public:
  RelayStream(net::ClientResponse response, Exchange exchange, bool event_stream, bool json)
      : response_(std::move(response)), exchange_(std::move(exchange)), status_(response_.status()) {
    if (event_stream) sse_.emplace(kMaxUsageLine);
    if (json) json_.emplace();
    if (const auto length = response_.header("content-length")) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc{} && end == length->data() + length->size()) declared_ = n;
    }
    // The client's head has its copy of the fields it needs.
    response_.drop_headers();
  }
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  ~RelayStream() override {
    // Dropped before its end: the client went away, which cancels the
    // upstream exchange (the reply's connection closes with it). A client
    // that hangs up once the stream's last event reached it had all of it.
    if (!finished_ && !accounted_) {
      if (sse_ && sse_->final_seen()) {
        complete();
      } else {
        log_cancelled();
      }
    }
    exchange_.observe_duration();
  }

  boost::asio::awaitable<Result<std::optional<std::string>, Error>> next() override {
    if (finished_) co_return std::optional<std::string>{};
    auto piece = co_await response_.next_chunk();
    if (!piece) {
      finished_ = true;
      const ErrorSource& e = piece.error();
      if (accounted_) co_return fail(Error::http(e));
      const auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
      if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
        // A client that hangs up once the last event reached it had all of it.
        if (sse_ && sse_->final_seen()) {
          complete();
        } else {
          log_cancelled();
        }
      } else {
        log::error(log::target::server,
                   "Passthrough reply broke off (method={} path={} status={} elapsed={:.1f}s bytes={} timeout={}): {}",
                   exchange_.method, exchange_.path, status_, seconds_since(exchange_.start), bytes_, e.is_timeout,
                   error_chain(e));
        exchange_.count_error();
      }
      co_return fail(Error::http(e));
    }
    if (!piece->has_value()) {
      finished_ = true;
      complete();
      co_return std::optional<std::string>{};
    }
    const std::string& bytes = **piece;
    bytes_ += bytes.size();
    if (sse_) sse_->feed(bytes);
    if (json_) json_->feed(bytes);
    // A reply of declared length is whole once that many bytes are here: a
    // client holding them may hang up before the upstream's end is read,
    // which must not lose the reply's usage or log it as cancelled.
    if (declared_ && bytes_ >= *declared_) complete();
    co_return std::move(*piece);
  }

 private:
  void complete() {
    if (accounted_) return;
    accounted_ = true;
    record_usage();
    log::info(log::target::server,
              FMT_COMPILE("Passthrough complete (method={} path={} status={} elapsed={:.1f}s bytes={})"),
              exchange_.method, exchange_.path, status_, seconds_since(exchange_.start), bytes_);
  }

  void log_cancelled() {
    log::info(log::target::server,
              FMT_COMPILE("Passthrough cancelled by client (method={} path={} status={} elapsed={:.1f}s bytes={})"),
              exchange_.method, exchange_.path, status_, seconds_since(exchange_.start), bytes_);
  }

  void record_usage() {
    std::optional<ApiUsage> usage;
    if (sse_) usage = sse_->finish();
    if (json_) usage = json_->finish();
    if (usage) exchange_.stats->record_passthrough_usage(exchange_.family, *usage);
  }

  net::ClientResponse response_;
  Exchange exchange_;
  unsigned status_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
  bool accounted_ = false;  // counted and logged as complete
  std::optional<std::uint64_t> declared_;  // the reply's content-length
  std::optional<SseUsageReader> sse_;
  std::optional<ApiUsageReader> json_;
};

std::string_view media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return {};
  std::string_view v = content_type->substr(0, content_type->find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

}  // namespace

bool is_passthrough(const net::Request& head) noexcept {
  if (!head.path.starts_with(kApiPrefix)) return false;
  if (head.method == "OPTIONS" && head.header("access-control-request-method")) return false;
  if (head.path == "/v1/chat/completions" && head.method == "POST") return false;
  if (head.path == "/v1/models" && head.method == "GET") return false;
  return true;
}

std::string passthrough_url(std::string_view upstream_url, std::string_view target) {
  const std::string_view path = net::target_path(target);
  std::string url(upstream_url);
  url.append(path.substr(kApiPrefix.size() - 1));  // keeps the slash after /v1
  if (const auto query = target.find('?'); query != std::string_view::npos) url.append(target.substr(query));
  return url;
}

std::string_view passthrough_family(std::string_view path) noexcept {
  if (!path.starts_with(kApiPrefix)) return "other";
  std::string_view rest = path.substr(kApiPrefix.size());
  rest = rest.substr(0, rest.find('/'));
  for (std::string_view family : kFamilies) {
    if (rest == family) return family;
  }
  return "other";
}


std::vector<std::pair<std::string, std::string>> forwarded_reply_headers(const net::ReplyFields& headers) {
  std::vector<std::string_view> connection;
  for (const auto& [name, value] : headers) {
    if (name == "connection") connection.push_back(value);
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    if (is_hop_by_hop(name) || connection_names(connection, name)) continue;
    if (name.starts_with("access-control-")) continue;
    out.emplace_back(name, value);
  }
  return out;
}

boost::asio::awaitable<net::Reply> api_passthrough_handler(std::shared_ptr<const AppState> state,
                                                           net::Request& request) {
  Exchange exchange{state->stats, state->metrics, std::string(request.method), std::string(request.path),
                    std::string(passthrough_family(request.path)), Clock::now()};
  state->stats->record_passthrough(exchange.family);

  const std::uint64_t limit = state->config.server.max_passthrough_body_bytes;
  const auto too_large = [&] {
    exchange.observe_duration();
    log::info(log::target::server, "Passthrough refused (method={} path={} status=413 elapsed={:.1f}s bytes=0)",
              exchange.method, exchange.path, seconds_since(exchange.start));
    return net::Reply::json(
        413, error_json("PAYLOAD_TOO_LARGE", fmt::format("Request body larger than {} bytes", limit)));
  };
  std::optional<LimitedBody> body;
  if (request.body_stream) {
    const auto declared = request.body_stream->length();
    if (declared && *declared > limit) co_return too_large();
    body.emplace(*request.body_stream, limit);
  }

  net::ClientRequest outbound;
  outbound.method = std::string(request.method);
  outbound.url = passthrough_url(state->config.server.upstream_url, request.target);
  outbound.headers = forwarded_request_headers(request.headers);
  outbound.body = request.body;
  outbound.body_stream = body ? &*body : nullptr;
  outbound.follow_redirects = false;

  auto sent = co_await state->client->send(std::move(outbound));
  state->stats->record_peer(Side::upstream, sent.has_value());
  if (!sent) {
    if (body && body->broken()) {
      // The client left while sending: nobody is there to answer.
      log::info(log::target::server, "Passthrough cancelled by client (method={} path={} elapsed={:.1f}s bytes=0)",
                exchange.method, exchange.path, seconds_since(exchange.start));
      exchange.observe_duration();
      co_return net::Reply::empty(400);
    }
    if (body && body->over()) co_return too_large();
    const ErrorSource& e = sent.error();
    log::error(log::target::server,
               "Passthrough failed (method={} path={} elapsed={:.1f}s connect={} timeout={}): {}", exchange.method,
               exchange.path, seconds_since(exchange.start), e.is_connect, e.is_timeout, error_chain(e));
    exchange.count_error();
    exchange.observe_duration();
    const Error error = e.is_timeout ? Error::timeout("Upstream timed out: " + e.message)
                                     : Error::upstream("Failed to call upstream: " + e.message);
    ErrorReply reply = error.into_response();
    co_return net::Reply::json(reply.status, std::move(reply.body));
  }

  const std::string_view type = media_type(sent->header("content-type"));
  const bool event_stream = iequals(type, "text/event-stream");
  const bool json = iequals(type, "application/json");
  const unsigned status = sent->status();
  auto headers = forwarded_reply_headers(sent->headers());
  auto relay = std::make_unique<RelayStream>(std::move(*sent), std::move(exchange), event_stream, json);
  co_return net::Reply::stream(status, std::move(headers), std::move(relay));
}

}  // namespace brenvik

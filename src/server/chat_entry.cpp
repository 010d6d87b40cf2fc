#include "server/chat_entry.hpp"
#include "common/ascii.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "log/clip.hpp"
#include "log/compiled.hpp"
#include "log/log.hpp"
#include "pipeline/chat_route.hpp"
#include "server/local_passthrough.hpp"
#include "server/metrics.hpp"
#include "server/non_stream_path.hpp"
#include "server/outbound_call.hpp"
#include "server/stream_path.hpp"
#include "server/upstream_passthrough.hpp"
#include "types/chat_json.hpp"

namespace brenvik {
namespace {

constexpr std::string_view kBypassHeader = "x-brenvik-bypass";
constexpr std::string_view kMissingJsonContentType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

using ascii::iequals;

bool ends_with_ci(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A media-type token: no blanks, separators or controls inside.
bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

net::Reply plain_text(unsigned status, std::string_view text) {
  return net::Reply{status, {{"content-type", "text/plain; charset=utf-8"}}, std::string(text)};
}

net::Reply error_reply(const Error& error) {
  ErrorReply reply = error.into_response();
  return net::Reply::json(reply.status, std::move(reply.body));
}

bool bypass_of(const net::Request& request) {
  auto value = request.header(kBypassHeader);
  return value && is_visible_ascii(*value) && iequals(*value, "true");
}

// A streamed reply body that records, for /metrics, when its first piece
// and its end came. A stream the client left counts until it was dropped.
class TimedStream final : public net::ChunkSource {
 public:
  using Clock = std::chrono::steady_clock;
  TimedStream(std::unique_ptr<net::ChunkSource> inner, std::shared_ptr<Metrics> metrics, Clock::time_point start)
      : inner_(std::move(inner)), metrics_(std::move(metrics)), start_(start) {}
  ~TimedStream() override { metrics_->observe_request(PathKind::stream, Clock::now() - start_); }

  boost::asio::awaitable<Result<std::optional<std::string>, Error>> next() override {
    auto piece = co_await inner_->next();
    if (!first_seen_ && piece && piece->has_value()) {
      first_seen_ = true;
      metrics_->observe_first_byte(Clock::now() - start_);
    }
    co_return piece;
  }

 private:
  std::unique_ptr<net::ChunkSource> inner_;
  std::shared_ptr<Metrics> metrics_;
  Clock::time_point start_;
  bool first_seen_ = false;
};

// The local model named by the client: its request goes as it came, and a
// failure is the client's to see.
boost::asio::awaitable<Result<net::Reply, Error>> local_model_passthrough(const AppState& state,
                                                                          const ChatCompletionRequest& request,
                                                                          std::span<const net::Header> client) {
  auto answer = co_await local_llm_passthrough(state, request, client);
  co_return std::move(*answer);
}

// A request that does not stream, sent the way its decision says; `path` is
// set to the way it went. The route's own coroutine is returned to be
// awaited, with no frame of this choice's around it: `request` and
// the client's headers are the caller's, kept alive until it completes (a route
// that makes its own request from it may move from it).
boost::asio::awaitable<Result<net::Reply, Error>> route_request(const AppState& state, ChatCompletionRequest& request,
                                                                std::span<const net::Header> client,
                                                                bool bypass, PathKind& path) {
  ChatDecision decision =
      decide_chat_route(state.config, request, bypass, nullptr, state.local_context->load(std::memory_order_relaxed));
  if (!decision.classify) state.stats->record_route(decision.route, false);
  switch (decision.route) {
    case ChatRoute::bypass:
      path = PathKind::bypass;
      return upstream_passthrough(state, request, client);
    case ChatRoute::local_model:
      path = PathKind::local_passthrough;
      return local_model_passthrough(state, request, client);
    case ChatRoute::fast_local:
      log::info(log::target::server,
                FMT_COMPILE("Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}"),
                decision.keyword->intent, decision.keyword->confidence, decision.cut.kept,
                request.messages.size());
      path = PathKind::fast_local;
      return answer_locally(state, std::move(request), std::move(decision), client);
    case ChatRoute::local_only:
      path = PathKind::fast_local;
      return answer_locally(state, std::move(request), std::move(decision), client);
    case ChatRoute::local_first:
    case ChatRoute::remote:
      break;
  }
  if (decision.no_fit) {
    log::info(log::target::server,
              "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local budget, falling back",
              decision.keyword->intent, decision.keyword->confidence, request.messages.size());
    state.stats->record_fallback(FallbackReason::no_fit);
  }
  if (decision.tools_held_back) note_tools_held_back(*decision.tools_held_back, decision.keyword->intent);
  path = PathKind::full;
  return non_stream_chat_completions(state, std::move(request), client,
                                     {.no_fit_counted = decision.no_fit, .tools_noted = decision.tools_held_back.has_value()});
}

}  // namespace

bool is_visible_ascii(std::string_view value) noexcept {
  // Eight bytes at a time while each is within SP..'~': a byte below SP
  // sets its high bit in the first word, DEL or above in the second (a
  // borrow or carry between bytes starts only at such a byte). The word
  // with one in it, and the tail, go byte by byte (a tab is allowed).
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const char* p = value.data();
  const char* const end = p + value.size();
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    if (((x - kOnes * 0x20) | (x + kOnes)) & kHighs) break;
    p += 8;
  }
  for (; p != end; ++p) {
    const auto u = static_cast<unsigned char>(*p);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

bool is_json_content_type(std::string_view value) noexcept {
  // What nearly every client sends, settled without the checks below.
  if (value == "application/json") return true;
  if (!is_visible_ascii(value)) return false;
  const std::string_view essence = trim_blanks(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  return iequals(subtype, "json") || ends_with_ci(subtype, "+json");
}

boost::asio::awaitable<net::Reply> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                            net::Request& request) {
  // The JSON body reader: what it refuses is neither counted nor logged.
  const auto content_type = request.header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) co_return plain_text(415, kMissingJsonContentType);
  if (request.body_over_limit) co_return plain_text(413, kBodyTooLarge);
  auto parsed = read_chat_request(request.body);
  if (!parsed) co_return plain_text(parsed.error().rejection_status(), parsed.error().rejection_text());
  // Read into its records, the body's text is not needed again: given back
  // now, not when the reply is done (a stream's may be minutes away).
  std::string().swap(request.body);

  const auto start = std::chrono::steady_clock::now();
  // Views into the request's head, which outlives the request's handling.
  const std::span<const net::Header> client = request.headers;
  {
    std::unique_lock lock(state->requests_processed->mutex);
    state->requests_processed->value += 1;
  }
  const bool bypass = bypass_of(request);
  ChatCompletionRequest& chat = *parsed;
  log::info(log::target::server, FMT_COMPILE("Chat completion request: model={}, messages={}, stream={}, bypass={}"),
            log::clip(chat.model), chat.messages.size(), chat.stream.value_or(false), bypass);

  PathKind path = PathKind::full;
  std::optional<Result<net::Reply, Error>> outcome;
  if (chat.stream.value_or(false)) {
    // Bypass or not, a stream makes its own routing decision: the router of
    // the other paths, and its frame, are not held while it waits for its
    // upstream's head (a thousand streams arriving at once all wait there).
    path = PathKind::stream;
    outcome.emplace(co_await stream_chat_completions(*state, std::move(chat), client));
  } else {
    outcome.emplace(co_await route_request(*state, chat, client, bypass, path));
  }
  auto& routed = *outcome;
  Metrics& metrics = *state->metrics;
  if (!routed) metrics.count_failure(routed.error().kind());
  if (routed) {
    if (auto* source = std::get_if<std::unique_ptr<net::ChunkSource>>(&routed->body); source && *source) {
      *source = std::make_unique<TimedStream>(std::move(*source), state->metrics, start);
      co_return std::move(*routed);
    }
  }
  metrics.observe_request(path, std::chrono::steady_clock::now() - start);
  if (!routed) co_return error_reply(routed.error());
  co_return std::move(*routed);
}

}  // namespace brenvik

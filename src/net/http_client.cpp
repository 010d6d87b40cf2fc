#include "net/http_client.hpp"
#include "common/ascii.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <new>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include "net/client_connection.hpp"
#include "net/client_errors.hpp"
#include "net/client_proxy.hpp"
#include "net/client_url.hpp"
#include "net/head_syntax.hpp"

namespace brenvik::net {
namespace {

using client::Clock;
using client::Url;

// A redirect's own body is read (so that its connection can be reused)
// only up to this size; a larger one closes the connection instead.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;

using ascii::iequals;

bool is_token(std::string_view s) {
  return !s.empty() && head_syntax::skip_token(s.data(), s.data() + s.size()) == s.data() + s.size();
}

// Field values may hold visible ASCII, spaces, tabs and bytes above 0x7f;
// control characters (CR and LF above all) never reach the wire.
bool is_field_value(std::string_view s) {
  return head_syntax::skip_value(s.data(), s.data() + s.size()) == s.data() + s.size();
}

// The framing and Host headers are the client's own.
bool is_own_header(std::string_view name) {
  return iequals(name, "host") || iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

bool asks_to_close(const ClientHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (iequals(token, "close")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Where one request goes: the URL, its text (for errors and logs), the Host
// header's value, the request target, the proxy it goes through (null for
// none; owned by the client's proxy settings) and the pool's route.
struct Destination {
  Url url;
  std::string text;
  std::string authority;
  std::string target;
  const client::ProxyServer* proxy = nullptr;
  client::Route route;
};

Destination destination_of(Url url, const client::ProxySettings& proxies) {
  Destination to;
  to.text = url.text();
  to.authority = url.authority();
  to.target = url.target();
  to.proxy = proxies.select(url);
  to.route = client::make_route(url, to.proxy);
  to.url = std::move(url);
  return to;
}

// `streamed`: the body follows the head from a BodySource, with this
// length when it declares one (nullopt: chunked); `body` is then empty.
std::string build_wire(const Destination& to, std::string_view method, const ClientHeaders& headers,
                       std::string_view body, std::optional<std::optional<std::uint64_t>> streamed = std::nullopt) {
  using namespace std::string_view_literals;
  const client::ProxyServer* const proxy = to.proxy;
  // Plain requests through a proxy name the whole URL (absolute form); https
  // ones go through a tunnel and look as if sent directly.
  const bool absolute_form = proxy && !to.url.is_https();
  bool has_accept = false;
  bool has_proxy_auth = false;
  bool has_accept_encoding = false;
  std::size_t fields = 0;
  for (const auto& [name, value] : headers) {
    has_accept = has_accept || iequals(name, "accept");
    has_accept_encoding = has_accept_encoding || iequals(name, "accept-encoding");
    has_proxy_auth = has_proxy_auth || iequals(name, "proxy-authorization");
    if (!is_own_header(name)) fields += name.size() + value.size() + 4;
  }
  const bool proxy_auth = absolute_form && proxy->authorization && !has_proxy_auth;
  // Bodies are read (usage counts) and relayed as they come, so none is asked
  // for in a content coding.
  constexpr std::string_view kAccept = "accept: */*\r\n";
  constexpr std::string_view kIdentity = "accept-encoding: identity\r\n";
  constexpr std::string_view kChunked = "transfer-encoding: chunked\r\n";
  constexpr std::string_view kLength = "content-length: ";
  constexpr std::string_view kProxyAuthorization = "proxy-authorization: ";
  const bool chunked = streamed && !*streamed;
  const bool counted =
      streamed ? streamed->has_value() : !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";

  // Sized once, then filled through a cursor: a few dozen appends, each
  // checking its room, cost more than the bytes they copy.
  std::size_t size = method.size() + 1 + to.target.size() + " HTTP/1.1\r\nhost: "sv.size() + to.authority.size() + 2 +
                     fields + 2 + body.size();
  if (absolute_form) size += to.url.scheme.size() + 3 + to.authority.size();
  if (!has_accept) size += kAccept.size();
  if (!has_accept_encoding) size += kIdentity.size();
  if (proxy_auth) size += kProxyAuthorization.size() + proxy->authorization->size() + 2;
  if (chunked) size += kChunked.size();
  if (counted) size += kLength.size() + 20 + 2;
  std::string wire(size, '\0');
  char* out = wire.data();
  const auto put = [&out](std::string_view piece) {
    if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  put(method);
  put(" "sv);
  if (absolute_form) {
    put(to.url.scheme);
    put("://"sv);
    put(to.authority);
  }
  put(to.target);
  put(" HTTP/1.1\r\nhost: "sv);
  put(to.authority);
  put("\r\n"sv);
  if (!has_accept) put(kAccept);
  if (!has_accept_encoding) put(kIdentity);
  for (const auto& [name, value] : headers) {
    if (is_own_header(name)) continue;
    put(name);
    put(": "sv);
    put(value);
    put("\r\n"sv);
  }
  if (proxy_auth) {
    put(kProxyAuthorization);
    put(*proxy->authorization);
    put("\r\n"sv);
  }
  if (chunked) put(kChunked);
  if (counted) {
    put(kLength);
    out = std::to_chars(out, out + 20, streamed ? **streamed : std::uint64_t{body.size()}).ptr;
    put("\r\n"sv);
  }
  put("\r\n"sv);
  put(body);
  wire.resize(static_cast<std::size_t>(out - wire.data()));
  return wire;
}

// The same few addresses (the upstream, the local model) come back on every
// request; what is worked out from each (its parsed form, texts, proxy and
// pool route) is kept, per thread and client, for the last few.
Result<std::shared_ptr<const Destination>, client::UrlError> cached_destination(
    const std::string& text, const client::ProxySettings& proxies, std::uint64_t client_id) {
  struct Entry {
    std::uint64_t client_id;
    std::string text;
    std::shared_ptr<const Destination> to;
  };
  constexpr std::size_t kEntries = 4;
  thread_local std::array<std::optional<Entry>, kEntries> cache;
  thread_local std::size_t next = 0;
  for (const auto& entry : cache) {
    if (entry && entry->client_id == client_id && entry->text == text) return entry->to;
  }
  auto parsed = client::parse_url(text);
  if (!parsed) return fail(std::move(parsed).error());
  auto to = std::make_shared<const Destination>(destination_of(std::move(parsed).value(), proxies));
  cache[next++ % kEntries] = Entry{client_id, text, to};
  return to;
}

std::atomic<std::uint64_t> next_client_id{1};

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the request goes first, once its method and fields are checked;
// credentials in the URL become basic authentication, as browsers do. Kept
// out of the coroutine that sends, with the errors it builds.
Result<std::shared_ptr<const Destination>, ErrorSource> first_hop(ClientRequest& request,
                                                                  const client::ProxySettings& proxies,
                                                                  std::uint64_t client_id) {
  auto first = cached_destination(request.url, proxies, client_id);
  if (!first) {
    const client::UrlError& e = first.error();
    std::optional<std::string_view> shown;
    if (e.kind == client::UrlErrorKind::BadScheme) shown = request.url;
    return fail(client::builder_failed(shown, client::text_error(e.reason)));
  }
  if (!is_token(request.method)) {
    return fail(client::builder_failed(std::nullopt, client::text_error("invalid HTTP method")));
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) {
      return fail(client::builder_failed(std::nullopt, client::text_error("invalid HTTP header name")));
    }
    if (!is_field_value(value)) {
      return fail(client::builder_failed(std::nullopt, client::text_error("failed to parse header value")));
    }
  }
  std::shared_ptr<const Destination> to = std::move(first).value();
  if (auto basic = client::basic_authorization(to->url)) {
    bool has_authorization = false;
    for (const auto& [name, value] : request.headers) {
      has_authorization = has_authorization || iequals(name, "authorization");
    }
    if (!has_authorization) request.headers.emplace_back("authorization", std::move(*basic));
  }
  return to;
}

// Where a redirect leads, with the method, body and headers of the request
// made fit for the next hop; null when the reply is no redirect or its
// Location leads nowhere we can go. Kept out of the coroutine that sends:
// its URLs would otherwise take room in that coroutine's frame for the
// whole exchange.
std::shared_ptr<const Destination> next_hop(const ClientResponse& response, const Destination& from,
                                            std::string& method, bool& with_body, ClientHeaders& headers,
                                            const client::ProxySettings& proxies) {
  const unsigned status = response.status();
  if (!is_redirect(status)) return nullptr;
  const auto location = response.header("location");
  if (!location) return nullptr;
  auto next = client::resolve_url(from.url, *location);
  if (!next) return nullptr;
  if (status == 301 || status == 302 || status == 303) {
    // The next request is a GET (a HEAD stays one) and carries no body.
    if (method != "HEAD") method = "GET";
    with_body = false;
    std::erase_if(headers, [](const auto& h) {
      return iequals(h.first, "content-type") || iequals(h.first, "content-encoding") ||
             iequals(h.first, "content-length") || iequals(h.first, "transfer-encoding");
    });
  }
  Url next_url = std::move(next).value();
  const Url& url = from.url;
  const bool same_origin = next_url.scheme == url.scheme && next_url.host == url.host && next_url.port == url.port;
  if (!same_origin) {
    // Credentials meant for one server are not handed to another.
    std::erase_if(headers, [](const auto& h) {
      return iequals(h.first, "authorization") || iequals(h.first, "cookie") || iequals(h.first, "cookie2") ||
             iequals(h.first, "proxy-authorization") || iequals(h.first, "www-authenticate");
    });
  }
  return std::make_shared<const Destination>(destination_of(std::move(next_url), proxies));
}

}  // namespace

std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  const http::status known = http::int_to_status(status);
  std::string out = std::to_string(status) + " ";
  if (known == http::status::unknown) {
    out += "<unknown status code>";
  } else {
    out += http::obsolete_reason(known);
  }
  return out;
}

// --- ReplyFields --------------------------------------------------------------

ReplyFields::ReplyFields(const ClientHeaders& headers) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : headers) bytes += name.size() + value.size();
  reset(headers.size(), bytes);
  for (const auto& [name, value] : headers) {
    // Any bytes, not only a token's: lowered one by one.
    char* const at = put(name, value);
    for (std::size_t i = 0; i < name.size(); ++i) at[i] = ascii::lower(at[i]);
  }
}

ReplyFields::ReplyFields(const ReplyFields& other) { *this = other; }

ReplyFields& ReplyFields::operator=(const ReplyFields& other) {
  if (this == &other) return *this;
  std::size_t bytes = 0;
  for (const auto& [name, value] : other) bytes += name.size() + value.size();
  reset(other.size(), bytes);
  for (const auto& [name, value] : other) put(name, value);
  return *this;
}

ReplyFields::ReplyFields(ReplyFields&& other) noexcept
    : block_(std::move(other.block_)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)),
      text_(std::exchange(other.text_, nullptr)) {}

ReplyFields& ReplyFields::operator=(ReplyFields&& other) noexcept {
  block_ = std::move(other.block_);
  size_ = std::exchange(other.size_, 0);
  room_ = std::exchange(other.room_, 0);
  text_ = std::exchange(other.text_, nullptr);
  return *this;
}

void ReplyFields::reset(std::size_t count, std::size_t bytes) {
  static_assert(std::is_trivially_destructible_v<Field>);
  static_assert(alignof(Field) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  block_.reset(count + bytes == 0 ? nullptr : new std::byte[count * sizeof(Field) + bytes]);
  size_ = 0;
  room_ = count;
  text_ = reinterpret_cast<char*>(block_.get() + count * sizeof(Field));
}

char* ReplyFields::put(std::string_view name, std::string_view value) {
  char* const at = text_;
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  place(name.size(), value);
  return at;
}

void ReplyFields::place(std::size_t name_size, std::string_view value) {
  char* const at = text_;
  if (!value.empty()) std::memcpy(at + name_size, value.data(), value.size());
  text_ = at + name_size + value.size();
  new (block_.get() + size_ * sizeof(Field))
      Field(std::string_view(at, name_size), std::string_view(at + name_size, value.size()));
  ++size_;
}

void ReplyFields::add(std::string_view name, std::string_view value) {
  head_syntax::copy_lowered_token(text_, name.data(), name.size());
  place(name.size(), value);
}

void ReplyFields::clear() noexcept {
  block_.reset();
  size_ = 0;
  room_ = 0;
  text_ = nullptr;
}

// --- ClientResponse -----------------------------------------------------------

struct ClientResponse::State {
  unsigned status = 0;
  std::string reason;
  ReplyFields headers;
  // The text of the destination that answered, which holds it.
  std::shared_ptr<const std::string> url;

  // Shared with cancel(), which may come from another thread.
  std::mutex mutex;
  std::shared_ptr<client::Connection> conn;  // null once the body has ended or failed
  std::uint64_t exchange_id = 0;
  bool ended = false;
  bool canceled = false;
  std::optional<ErrorSource> failure;  // repeated by every later read
};

namespace {

template <class Out>
boost::asio::awaitable<Result<Out, ErrorSource>> read_piece(std::shared_ptr<ClientResponse::State> state, bool whole,
                                                            std::size_t limit);

}  // namespace

ClientResponse::ClientResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    ClientResponse dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ClientResponse::~ClientResponse() {
  if (!state_) return;
  std::shared_ptr<client::Connection> conn;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    conn = std::move(state_->conn);
    id = state_->exchange_id;
  }
  // The body was not read to its end: the connection cannot carry another
  // request.
  if (conn) client::abandon(conn, id, false);
}

unsigned ClientResponse::status() const noexcept { return state_->status; }
const std::string& ClientResponse::reason() const noexcept { return state_->reason; }
std::string ClientResponse::status_text() const { return net::status_text(state_->status); }
const ReplyFields& ClientResponse::headers() const noexcept { return state_->headers; }
const std::string& ClientResponse::url() const noexcept { return *state_->url; }
void ClientResponse::drop_headers() noexcept { state_->headers.clear(); }

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  for (const auto& [n, v] : state_->headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

void ClientResponse::cancel() {
  std::shared_ptr<client::Connection> conn;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended || state_->failure || state_->canceled) return;
    state_->canceled = true;
    conn = state_->conn;
    id = state_->exchange_id;
  }
  if (conn) client::abandon(conn, id, true);
}

namespace {

// A piece as read_all hands it out: the whole body.
Result<std::string, ErrorSource> piece_as(Result<client::BodyPiece, ErrorSource>&& piece,
                                          std::type_identity<std::string>) {
  if (!piece) return fail(std::move(piece).error());
  return std::move(piece->data);
}

// A piece as next_chunk hands it out: nullopt at the end.
Result<std::optional<std::string>, ErrorSource> piece_as(Result<client::BodyPiece, ErrorSource>&& piece,
                                                         std::type_identity<std::optional<std::string>>) {
  if (!piece) return fail(std::move(piece).error());
  if (piece->data.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(piece->data));
}

// The next piece of the body (all of it with `whole`), in the form the
// caller hands out: read_all and next_chunk return this coroutine itself,
// with none of their own around it.
template <class Out>
boost::asio::awaitable<Result<Out, ErrorSource>> read_piece(std::shared_ptr<ClientResponse::State> state, bool whole,
                                                            std::size_t limit) {
  std::shared_ptr<client::Connection> conn;
  std::uint64_t id = 0;
  std::optional<Result<client::BodyPiece, ErrorSource>> early;
  {
    std::lock_guard lock(state->mutex);
    if (state->failure) {
      early.emplace(fail(*state->failure));
    } else if (state->ended) {
      early.emplace(client::BodyPiece{{}, true});
    } else if (state->canceled) {
      state->failure = client::body_failed(client::canceled(), false);
      state->conn.reset();
      early.emplace(fail(*state->failure));
    } else {
      conn = state->conn;
      id = state->exchange_id;
    }
  }
  if (early) co_return piece_as(std::move(*early), std::type_identity<Out>{});

  std::optional<Result<client::BodyPiece, ErrorSource>> result;
  try {
    auto out = co_await client::read_body(*conn, id, whole, limit);
    if (out.error) {
      result.emplace(fail(std::move(*out.error)));
    } else {
      result.emplace(std::move(out.piece));
    }
  } catch (const boost::system::system_error& e) {
    result.emplace(fail(client::body_failed(
        e.code() == boost::asio::error::operation_aborted ? client::canceled() : client::io_error(e.code()), false)));
  } catch (const std::exception& e) {
    result.emplace(fail(client::body_failed(client::text_error(e.what()), false)));
  }
  {
    std::lock_guard lock(state->mutex);
    if (!*result) {
      state->failure = result->error();
      if (state->conn) client::abandon(state->conn, id, false);
      state->conn.reset();
    } else if ((*result)->end) {
      state->ended = true;
      state->conn.reset();
    }
  }
  co_return piece_as(std::move(*result), std::type_identity<Out>{});
}

}  // namespace

boost::asio::awaitable<Result<std::string, ErrorSource>> ClientResponse::read_all(std::size_t limit) {
  return read_piece<std::string>(state_, true, limit);
}

boost::asio::awaitable<Result<std::optional<std::string>, ErrorSource>> ClientResponse::next_chunk() {
  return read_piece<std::optional<std::string>>(state_, false, SIZE_MAX);
}

// --- HttpClient ---------------------------------------------------------------

HttpClient::HttpClient(HttpClientSettings settings, std::shared_ptr<client::Pool> pool,
                       std::unique_ptr<client::ProxySettings> proxies)
    : settings_(settings), pool_(std::move(pool)), proxies_(std::move(proxies)), id_(next_client_id++) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>, ErrorSource> HttpClient::create(HttpClientSettings settings) {
  auto pool = client::Pool::create(settings);
  if (!pool) return fail(std::move(pool).error());
  auto proxies = std::make_unique<client::ProxySettings>(
      settings.proxy_from_environment ? client::ProxySettings::from_environment() : client::ProxySettings::none());
  return std::shared_ptr<HttpClient>(new HttpClient(settings, std::move(pool).value(), std::move(proxies)));
}

boost::asio::awaitable<Result<ClientResponse, ErrorSource>> HttpClient::send(ClientRequest request) {
  std::optional<ErrorSource> error;
  try {
    const auto deadline = Clock::now() + settings_.timeout;
    // Connections are taken from, and opened on, the caller's own executor.
    const auto executor = co_await boost::asio::this_coro::executor;

    auto first = first_hop(request, *proxies_, id_);
    if (!first) co_return fail(std::move(first).error());
    std::shared_ptr<const Destination> to = std::move(first).value();

    std::string method = std::move(request.method);
    ClientHeaders headers = std::move(request.headers);
    BodySource* const body_stream = request.body_stream;
    std::optional<std::optional<std::uint64_t>> streamed;
    if (body_stream) streamed = body_stream->length();
    // The body is kept only as the tail of the request as it goes out: a
    // redirect that sends it again takes it from there. Its own copy is given
    // back at once, as a stream may wait long for its reply head.
    std::string wire = build_wire(*to, method, headers, request.body, streamed);
    std::size_t body_size = request.body.size();
    std::string().swap(request.body);
    bool with_body = true;

    for (unsigned hops = 0;; ++hops) {
      const std::string& url_text = to->text;
      const client::Route& route = to->route;
      if (hops > 0) {
        if (!with_body) body_size = 0;
        const std::string_view body = std::string_view(wire).substr(wire.size() - body_size, body_size);
        std::string next_wire = build_wire(*to, method, headers, body, streamed);
        wire = std::move(next_wire);
      }

      client::ExchangeOptions options;
      options.url = url_text;
      options.deadline = deadline;
      if (request.head_timeout) options.head_deadline = std::min(deadline, Clock::now() + *request.head_timeout);
      options.head_request = method == "HEAD";
      options.close_after = asks_to_close(headers);
      options.body_stream = body_stream;
      options.chunked_body = streamed && !*streamed;

      // Retry rule: a request is sent again, once and on a new connection,
      // only when it went out on a pooled connection and the server cannot
      // have acted on it: it could not be written in full, or the connection
      // closed (or was reset) before any byte of an answer came, which is a
      // server dropping a connection it had kept idle. A pooled connection
      // found closed before sending is simply replaced. Any other failure
      // (on a new connection, after part of an answer, with a streamed body
      // already read) is never retried: the server may have acted on it.
      bool retried = false;
      client::ExchangeOutcome outcome;
      std::shared_ptr<client::Connection> conn;
      for (;;) {
        conn = retried ? nullptr : pool_->checkout(route.key, executor);
        options.reused = conn != nullptr;
        if (!conn) {
          conn = pool_->fresh(route.key, executor);
          auto error = co_await client::connect(*conn, route, std::min(deadline, options.head_deadline), url_text);
          if (error) co_return fail(std::move(*error));
        }
        outcome = co_await client::exchange(*conn, wire, options);
        if (outcome.kind == client::ExchangeOutcome::Kind::Stale) continue;
        if (outcome.kind == client::ExchangeOutcome::Kind::Failed) {
          if (outcome.unsent && options.reused && !retried) {
            retried = true;
            continue;
          }
          co_return fail(std::move(*outcome.error));
        }
        break;
      }

      auto state = std::make_shared<ClientResponse::State>();
      state->status = outcome.head.status;
      state->reason = std::move(outcome.head.reason);
      state->headers = std::move(outcome.head.headers);
      state->url = std::shared_ptr<const std::string>(to, &to->text);
      state->exchange_id = outcome.exchange_id;
      if (outcome.body_complete) {
        state->ended = true;
      } else {
        state->conn = conn;
      }
      ClientResponse response(std::move(state));

      if (!request.follow_redirects) co_return response;
      auto next = next_hop(response, *to, method, with_body, headers, *proxies_);
      // Not a redirect, or one whose Location leads nowhere we can go: the
      // caller sees it.
      if (!next) co_return response;
      if (hops == settings_.max_redirects) {
        co_return fail(client::redirect_failed(url_text, client::text_error("too many redirects")));
      }
      // Read the redirect's own (small) body so its connection can serve the
      // next hop; a failure here only costs that connection.
      if (!outcome.body_complete) {
        (void)co_await client::read_body(*conn, outcome.exchange_id, true, kRedirectBodyLimit);
        std::lock_guard lock(response.state_->mutex);
        response.state_->ended = true;
        response.state_->conn.reset();
      }
      to = std::move(next);
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation that arrived between two steps surfaces as an exception
    // of the coroutine machinery.
    error = client::request_failed(
        request.url,
        e.code() == boost::asio::error::operation_aborted ? client::canceled() : client::io_error(e.code()), false,
        false);
  } catch (const std::exception& e) {
    error = client::request_failed(request.url, client::text_error(e.what()), false, false);
  }
  co_return fail(std::move(*error));
}

}  // namespace brenvik::net

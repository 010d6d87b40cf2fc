// The connection pool: the TLS context set up once, idle connections taken
// and put back per route key and executor, the look at idle connections for
// a server that closed them, and the route keys themselves.
#include "net/client_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/client_errors.hpp"
#include "net/client_internal.hpp"

namespace brenvik::net::client {

namespace {

// Where the trust store comes from: SSL_CERT_FILE and SSL_CERT_DIR as they
// are set now (unset and empty differ).
std::pair<std::optional<std::string>, std::optional<std::string>> trust_settings() {
  auto get = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  return {get("SSL_CERT_FILE"), get("SSL_CERT_DIR")};
}

Result<std::shared_ptr<ssl::context>, ErrorSource> new_tls_context() {
  std::shared_ptr<ssl::context> tls;
  try {
    tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return fail(builder_failed(std::nullopt, caused("failed to create the TLS context", "Tls(", io_error(e.code()))));
  }
  SSL_CTX* ctx = tls->native_handle();
  error_code ec;
  // Honours SSL_CERT_FILE and SSL_CERT_DIR, read at this point.
  tls->set_default_verify_paths(ec);
  if (!ec) tls->set_verify_mode(ssl::verify_peer, ec);
  if (!ec && ::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  // Only HTTP/1.1 is spoken; saying so lets servers that prefer h2 answer in 1.1.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (!ec && ::SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) {
    ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  if (ec) {
    return fail(builder_failed(std::nullopt, caused("failed to set up the TLS context", "Tls(", io_error(ec))));
  }
  return tls;
}

// Every pool sets its TLS context up the same way, and the trust store it
// loads is most of a context's memory (about 750 KB for a system's
// certificate bundle). A pool built while another one's context lives, under
// the same trust settings, shares that context: the proxy's upstream client
// and its local model client hold one store between them.
Result<std::shared_ptr<ssl::context>, ErrorSource> tls_context() {
  static std::mutex mutex;
  static std::vector<std::pair<decltype(trust_settings()), std::weak_ptr<ssl::context>>> made;
  const auto settings = trust_settings();
  std::lock_guard lock(mutex);
  std::erase_if(made, [](const auto& entry) { return entry.second.expired(); });
  for (const auto& [from, context] : made) {
    if (from != settings) continue;
    if (auto live = context.lock()) return live;
  }
  auto fresh = new_tls_context();
  if (fresh) made.emplace_back(settings, *fresh);
  return fresh;
}

}  // namespace

Result<std::shared_ptr<Pool>, ErrorSource> Pool::create(const HttpClientSettings& settings) {
  auto tls = tls_context();
  if (!tls) return fail(std::move(tls).error());
  auto impl = std::make_shared<Impl>(settings);
  impl->tls = std::move(*tls);
  auto pool = std::make_shared<Pool>();
  pool->impl = std::move(impl);
  return pool;
}

Pool::~Pool() {
  std::unordered_map<std::string, std::vector<Impl::Idle>> idle;
  {
    std::lock_guard lock(impl->mutex);
    idle.swap(impl->idle);
  }
  // The connections close as they are released here.
}

std::shared_ptr<Connection> Pool::checkout(const std::string& key, const asio::any_io_executor& executor) {
  std::vector<std::shared_ptr<Connection>> expired;  // released outside the lock
  std::lock_guard lock(impl->mutex);
  auto it = impl->idle.find(key);
  if (it == impl->idle.end()) return nullptr;
  const auto now = Clock::now();
  std::shared_ptr<Connection> found;
  auto& list = it->second;
  // Newest first, and only connections that live on the caller's executor.
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i].conn->executor() != executor) continue;
    const bool fresh = now - list[i].since < impl->settings.pool_idle_timeout;
    std::shared_ptr<Connection> conn = std::move(list[i].conn);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    if (fresh) {
      found = std::move(conn);
      break;
    }
    expired.push_back(std::move(conn));
  }
  // An emptied list stays, with its room, for the connection's return: a
  // route in steady use then costs the map nothing per request.
  return found;
}

std::shared_ptr<Connection> Pool::fresh(const std::string& key, const asio::any_io_executor& executor) {
  return std::make_shared<Connection>(impl, key, executor);
}

void Pool::Impl::put(const std::shared_ptr<Connection>& conn) {
  std::uint64_t gen;
  {
    std::lock_guard lock(mutex);
    gen = ++generation;
    auto it = idle.find(conn->key());
    if (it == idle.end()) {
      // Lists that checkout() left empty go once a new route comes, so the
      // map holds no more keys than routes with connections since then.
      std::erase_if(idle, [](const auto& entry) { return entry.second.empty(); });
      it = idle.try_emplace(conn->key()).first;
    }
    it->second.push_back({conn, Clock::now(), gen});
  }
  conn->arm_idle_timer(gen);
}

bool Pool::Impl::holds(const Connection* conn, std::uint64_t gen) {
  std::lock_guard lock(mutex);
  auto it = idle.find(conn->key());
  if (it == idle.end()) return false;
  for (const auto& e : it->second) {
    if (e.conn.get() == conn && e.generation == gen) return true;
  }
  return false;
}

bool Pool::Impl::remove(const Connection* conn, std::uint64_t gen) {
  std::lock_guard lock(mutex);
  auto it = idle.find(conn->key());
  if (it == idle.end()) return false;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->conn.get() == conn && e->generation == gen) {
      list.erase(e);
      if (list.empty()) idle.erase(it);
      return true;
    }
  }
  return false;
}

// Nothing is due on an idle connection, so a server that closed it (its own
// idle limit, a restart) or sent bytes nobody asked for leaves it of no more
// use. The deadline watch looks every kIdleCheck and closes such a
// connection then, instead of letting it linger half-closed until the idle
// limit. A readiness wait would notice at once, but would cost a system call
// (re-arming the descriptor) on every request that returns a connection.
void Connection::arm_idle_timer(std::uint64_t generation) {
  unlimited();
  const auto now = Clock::now();
  const auto until = now + settings_.pool_idle_timeout;
  watched_ = watch_->add({weak_from_this(), std::min(until, now + kIdleCheck), true, generation, until});
}

Route make_route(const Url& url, const ProxyServer* proxy) {
  Route route;
  route.origin = url;
  route.origin.username.clear();
  route.origin.password.reset();
  route.origin.path = "/";
  route.origin.query.reset();
  route.origin.fragment.reset();
  if (proxy) route.proxy = *proxy;
  if (!proxy) {
    route.key = url.scheme + "://" + url.host_port();
  } else if (url.is_https()) {
    route.key = url.scheme + "://" + url.host_port() + " via " + proxy->host_text() + ":" +
                std::to_string(proxy->port) + " " + proxy->authorization.value_or("");
  } else {
    // Plain requests through a proxy share its connections, whatever the target.
    route.key =
        "proxy " + proxy->host_text() + ":" + std::to_string(proxy->port) + " " + proxy->authorization.value_or("");
  }
  return route;
}

}  // namespace brenvik::net::client

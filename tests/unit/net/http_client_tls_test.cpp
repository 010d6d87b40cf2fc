/*
 * Exercises the HTTPS side of the client against local mock servers: which certificates it
 * accepts, how a failed handshake is reported, and how requests travel through a CONNECT proxy.
 * One set of certificates serves the whole suite, and each test picks a leaf for its server and a
 * trust file for its client. Requests go through a coroutine that the runtime drives to
 * completion, giving either the body text or an error. Tests then check both ends: what the caller
 * got and what the servers recorded. Environment variables have to be set before a client is
 * built.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "net/http_client.hpp"

namespace brenvik::net::test {
namespace {

using ::testing::ElementsAre;

// Parameters are taken by value because a coroutine can outlive the expression that called it. The
// frame then owns the URL and shares the client across both awaits, even when a caller passes
// temporaries.
asio::awaitable<Result<std::string, ErrorSource>> fetch_body(std::shared_ptr<HttpClient> client, std::string url) {
  ClientRequest request{"GET", std::move(url), {}, {}};
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(std::move(response).error());
  // Reading the body to its end also leaves an HTTP/1.1 connection free for another request, which
  // the keep-alive check relies on.
  auto body = co_await response->read_all();
  if (!body) co_return fail(std::move(body).error());
  co_return std::move(*body);
}

// Certificates made once for the whole suite: a CA that the client is told
// to trust through SSL_CERT_FILE, and one it knows nothing about.
struct Pki {
  // Members initialise in declaration order, so the directory must precede the files written into
  // it, and each CA must precede the leaves it signs.
  TempDir dir;
  KeyAndCert ca = make_cert("brenvik test CA", nullptr);
  KeyAndCert stranger_ca = make_cert("unknown CA", nullptr);
  KeyAndCert good = make_cert("localhost", &ca, "DNS:localhost,IP:127.0.0.1");
  KeyAndCert untrusted = make_cert("localhost", &stranger_ca, "DNS:localhost,IP:127.0.0.1");
  // Signed by the trusted CA, so its chain verifies and only the name or address check can reject
  // it.
  KeyAndCert misnamed = make_cert("other.example", &ca, "DNS:other.example,IP:10.9.9.9");
  std::string ca_file = dir.write("ca.pem", to_pem(ca.cert.get())).string();
  std::string stranger_file = dir.write("stranger.pem", to_pem(stranger_ca.cert.get())).string();
};

class HttpClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // SSL_CERT_FILE is read when the client is built.
  std::shared_ptr<HttpClient> client(const std::string& trusted_file) {
    // The guard is local to this call, so successive calls can build clients with different trust
    // files.
    EnvGuard trust{{"SSL_CERT_FILE", trusted_file.c_str()}};
    auto made = HttpClient::create();
    EXPECT_TRUE(made) << made.error().message;
    return std::move(made).value();
  }
  // The listening address matches the IP entry in the good leaf, so that leaf is valid by name and
  // by address.
  static MockServer::Options tls(const KeyAndCert& leaf) {
    return MockServer::Options{.address = "127.0.0.1", .tls = server_context(leaf)};
  }

  // Static because GoogleTest makes a new fixture object for each test.
  static Pki* pki_;
  EnvGuard env_ = no_proxy_env();
  ClientRuntime rt_;
};
Pki* HttpClientTlsTest::pki_ = nullptr;

TEST_F(HttpClientTlsTest, TrustsTheCertificateAuthorityFromSslCertFile) {
  MockServer server(answer_each([](const RecordedRequest& r) { return ok_response("secure " + r.target); }),
                    tls(pki_->good));
  auto c = client(pki_->ca_file);
  const std::string by_name = "https://localhost:" + std::to_string(server.port());

  auto first = rt_.run(fetch_body(c, by_name + "/one"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "secure /one");
  auto second = rt_.run(fetch_body(c, by_name + "/two"));
  ASSERT_TRUE(second) << second.error().message;
  // Same server, but the host is now an IP address, so the certificate must match through its IP
  // entry instead of its DNS entry.
  auto by_address = rt_.run(fetch_body(c, server.url("/three")));
  ASSERT_TRUE(by_address) << by_address.error().message;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].server_name, "localhost");            // SNI
  EXPECT_EQ(requests[1].connection, requests[0].connection);  // kept alive
  EXPECT_EQ(requests[2].server_name, "");                     // no SNI for an address
  EXPECT_EQ(requests[0].header("host"), "localhost:" + std::to_string(server.port()));
}

TEST_F(HttpClientTlsTest, RefusesCertificatesItCannotVerify) {
  struct Case {
    std::string name;
    const KeyAndCert* leaf;
    bool by_name;
    std::string trusted_file;
    std::string reason;
  };
  const Case cases[] = {
      {"unknown issuer", &pki_->untrusted, true, pki_->ca_file,
       "certificate verify failed (unable to get local issuer certificate)"},
      {"other host name", &pki_->misnamed, true, pki_->ca_file, "certificate verify failed (hostname mismatch)"},
      {"other address", &pki_->misnamed, false, pki_->ca_file, "certificate verify failed (IP address mismatch)"},
      {"trust file without our CA", &pki_->good, true, pki_->stranger_file,
       "certificate verify failed (unable to get local issuer certificate)"},
  };
  for (const auto& row : cases) {
    MockServer server(answer_each([](const RecordedRequest&) { return ok_response("must not be seen"); }),
                      tls(*row.leaf));
    const std::string url = row.by_name ? "https://localhost:" + std::to_string(server.port()) + "/" : server.url("/");
    auto got = rt_.run(fetch_body(client(row.trusted_file), url));
    ASSERT_FALSE(got) << row.name;
    // The chain runs from the outermost message to the root cause, so the last element is what
    // tells the rows apart.
    EXPECT_THAT(chain(got.error()), ElementsAre("error sending request for url (" + url + ")", "client error (Connect)",
                                                "tls handshake error", row.reason))
        << row.name;
    EXPECT_TRUE(got.error().is_connect) << row.name;
    EXPECT_FALSE(got.error().is_timeout) << row.name;
    // Verification fails during the handshake, before any HTTP request is sent, so the server must
    // have recorded none.
    EXPECT_TRUE(server.requests().empty()) << row.name;
  }
}

// Clients built at the same time each keep the trust they were built with,
// whichever was built first and however many share it.
TEST_F(HttpClientTlsTest, ClientsLivingSideBySideKeepTheirOwnTrust) {
  MockServer server(answer_each([](const RecordedRequest&) { return ok_response("secure"); }), tls(pki_->good));
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  // Both build orders are tried, so trust leaking from the first client to later ones, or from the
  // latest to earlier ones, would show up.
  for (const bool trusting_first : {true, false}) {
    SCOPED_TRACE(trusting_first ? "trusting client built first" : "stranger-trusting client built first");
    std::shared_ptr<HttpClient> trusting, stranger, trusting_too;
    if (trusting_first) {
      trusting = client(pki_->ca_file);
      stranger = client(pki_->stranger_file);
    } else {
      stranger = client(pki_->stranger_file);
      trusting = client(pki_->ca_file);
    }
    trusting_too = client(pki_->ca_file);
    EXPECT_TRUE(rt_.run(fetch_body(trusting, url)));
    // Runs between the two trusting clients against the same server, so an earlier success must
    // not let this one through, nor its failure spoil the next.
    EXPECT_FALSE(rt_.run(fetch_body(stranger, url)));
    EXPECT_TRUE(rt_.run(fetch_body(trusting_too, url)));
  }
}

TEST_F(HttpClientTlsTest, TunnelsHttpsThroughTheProxy) {
  MockServer server(answer_each([](const RecordedRequest& r) { return ok_response("tunneled " + r.target); }),
                    tls(pki_->good));
  // Answers the CONNECT and then only relays bytes, so TLS runs end to end between client and
  // server. The handler holds the server by reference, which works because the server is declared
  // first and so destroyed last.
  MockServer proxy([&](MockConnection& conn) {
    auto connect = conn.read_request();
    if (!connect || connect->method != "CONNECT") return;
    conn.write("HTTP/1.1 200 Connection established\r\n\r\n");
    conn.relay_to(server.port());
  });
  EnvGuard env{{"HTTPS_PROXY", ("http://" + proxy.host_port()).c_str()}};
  auto c = client(pki_->ca_file);
  const std::string target = "localhost:" + std::to_string(server.port());

  auto got = rt_.run(fetch_body(c, "https://" + target + "/through"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "tunneled /through");

  const auto connects = proxy.requests();
  ASSERT_EQ(connects.size(), 1u);
  // Compares the whole request head, so an extra header would fail too. With port 4433 the request
  // line would be "CONNECT localhost:4433 HTTP/1.1".
  EXPECT_EQ(connects[0].head, "CONNECT " + target + " HTTP/1.1\r\nhost: " + target + "\r\n\r\n");
  const auto inside = server.requests();
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].target, "/through");  // origin form inside the tunnel
  EXPECT_EQ(inside[0].server_name, "localhost");
}

TEST_F(HttpClientTlsTest, ARefusedTunnelIsAConnectError) {
  MockServer proxy(answer_each(
      [](const RecordedRequest&) { return std::string("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n"); }));
  EnvGuard env{{"HTTPS_PROXY", ("http://" + proxy.host_port()).c_str()}};
  // The proxy refuses the CONNECT, so nothing needs to listen on port 1.
  auto got = rt_.run(fetch_body(client(pki_->ca_file), "https://localhost:1/"));
  ASSERT_FALSE(got);
  EXPECT_THAT(chain(got.error()),
              ElementsAre("error sending request for url (https://localhost:1/)", "client error (Connect)",
                          "proxy tunnel error", "unsuccessful tunnel (403 Forbidden)"));
  EXPECT_TRUE(got.error().is_connect);
}

}  // namespace
}  // namespace brenvik::net::test

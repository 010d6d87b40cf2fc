#include <map>

#include <gtest/gtest.h>

#include "net/client_proxy.hpp"
#include "net/client_url.hpp"

namespace brenvik::net::client {
namespace {

struct ParseCase {
  std::string input;
  std::string text;       // normalised URL
  std::string authority;  // Host header value
  std::string target;     // request target
  std::uint16_t port;
};

TEST(ClientUrl, ParsesAndNormalisesSendableUrls) {
  const ParseCase cases[] = {
      {"http://127.0.0.1:8081/v1/chat/completions", "http://127.0.0.1:8081/v1/chat/completions", "127.0.0.1:8081",
       "/v1/chat/completions", 8081},
      {"HTTPS://API.Example.COM:443/v1", "https://api.example.com/v1", "api.example.com", "/v1", 443},
      {"http://example.com", "http://example.com/", "example.com", "/", 80},
      {"http://example.com:80/a?b=c#frag", "http://example.com/a?b=c#frag", "example.com", "/a?b=c", 80},
      {"http://[::1]:9000/x", "http://[::1]:9000/x", "[::1]:9000", "/x", 9000},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]", "/", 80},
      {"https://h//v1/chat/completions", "https://h//v1/chat/completions", "h", "//v1/chat/completions", 443},
      {"http://h/a/./b/../c", "http://h/a/c", "h", "/a/c", 80},
      {"http://h/a/..", "http://h/", "h", "/", 80},
      {"http://h/a b\"<>?q=1 2'", "http://h/a%20b%22%3C%3E?q=1%202%27", "h", "/a%20b%22%3C%3E?q=1%202%27", 80},
      {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9", "h", "/caf%C3%A9", 80},
      {"  http://h/\r\nx-injected: 1\t ", "http://h/x-injected:%201", "h", "/x-injected:%201", 80},
      {"http://user:p%40ss@h:8080/", "http://h:8080/", "h:8080", "/", 8080},
      {"http:\\\\h\\a\\b", "http://h/a/b", "h", "/a/b", 80},
      {"http://h:/x", "http://h/x", "h", "/x", 80},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().reason;
    EXPECT_EQ(url->text(), c.text) << c.input;
    EXPECT_EQ(url->authority(), c.authority) << c.input;
    EXPECT_EQ(url->target(), c.target) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
  }
}

TEST(ClientUrl, RefusesWhatCannotBeSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "relative URL without a base"},
      {"not a url", "relative URL without a base"},
      {"/v1/chat/completions", "relative URL without a base"},
      {"localhost:8080", "URL scheme is not allowed"},
      {"ftp://h/x", "URL scheme is not allowed"},
      {"http://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[fe80::1%25eth0]/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://010.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3/", "invalid IPv4 address"},
      {"http://h%2fx/", "invalid domain character"},
      {"http://h<x>/", "invalid domain character"},
      {"http://b\xc3\xbc"
       "cher.example/",
       "invalid international domain name"},
  };
  for (const auto& [input, reason] : cases) {
    auto url = parse_url(input);
    ASSERT_FALSE(url) << input << " parsed as " << url->text();
    EXPECT_EQ(url.error().reason, reason) << input;
    EXPECT_EQ(url.error().kind == UrlErrorKind::BadScheme, reason == "URL scheme is not allowed") << input;
  }
}

TEST(ClientUrl, ResolvesRedirectLocations) {
  const auto base = parse_url("http://user:pw@h:8080/a/b/c?q=1#f");
  ASSERT_TRUE(base);
  const std::pair<std::string, std::string> cases[] = {
      {"https://other.example/x", "https://other.example/x"},
      {"//other.example:81/y", "http://other.example:81/y"},
      {"/root?z=2", "http://h:8080/root?z=2"},
      {"d", "http://h:8080/a/b/d"},
      {"../d", "http://h:8080/a/d"},
      {"../../../../d", "http://h:8080/d"},
      {"?z=3", "http://h:8080/a/b/c?z=3"},
      {"#g", "http://h:8080/a/b/c?q=1#g"},
      {"", "http://h:8080/a/b/c?q=1"},
      {"http:d", "http://h:8080/a/b/d"},
  };
  for (const auto& [reference, expected] : cases) {
    auto url = resolve_url(*base, reference);
    ASSERT_TRUE(url) << reference << ": " << url.error().reason;
    EXPECT_EQ(url->text(), expected) << reference;
  }
  // The base's credentials carry over to relative references only.
  EXPECT_EQ(basic_authorization(*resolve_url(*base, "/x")), "Basic dXNlcjpwdw==");
  EXPECT_FALSE(basic_authorization(*resolve_url(*base, "http://other/")));
  EXPECT_FALSE(resolve_url(*base, "mailto:x@y"));
}

TEST(ClientUrl, CredentialsBecomeBasicAuthorization) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"http://h/", std::nullopt},
      {"http://aladdin:opensesame@h/", "Basic YWxhZGRpbjpvcGVuc2VzYW1l"},
      {"http://a%3Ab:c%40d@h/", "Basic YTpiOmNAZA=="},  // decoded before encoding: "a:b:c@d"
      {"http://user@h/", "Basic dXNlcjo="},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(basic_authorization(*parse_url(input)), expected) << input;
  }
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
}

TEST(NoProxyList, MatchesNamesSubdomainsAddressesAndNetworks) {
  const NoProxy list = NoProxy::parse(" example.com, .internal.test ,*.wild.test,10.0.0.0/8, ::1, 192.168.1.7,bad/99");
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},
      {"api.example.com", true},
      {"notexample.com", false},
      {"example.com.evil", false},
      {"internal.test", true},
      {"a.b.internal.test", true},
      {"xinternal.test", false},
      {"x.wild.test", true},
      {"10.1.2.3", true},
      {"11.0.0.1", false},
      {"::1", true},
      {"::2", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"EXAMPLE.COM", true},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(list.matches(host), expected) << host;

  EXPECT_TRUE(NoProxy::parse("*").matches("anything.example"));
  EXPECT_FALSE(NoProxy::parse("").matches("anything.example"));
  EXPECT_TRUE(NoProxy::parse("127.0.0.1/32").matches("127.0.0.1"));
  EXPECT_TRUE(NoProxy::parse("fd00::/8").matches("fd12::5"));
  EXPECT_FALSE(NoProxy::parse("fd00::/8").matches("fe80::1"));
}

ProxySettings settings_from(std::map<std::string, std::string> env) {
  return ProxySettings::from_environment([env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

std::string chosen(const ProxySettings& settings, const std::string& url) {
  const ProxyServer* proxy = settings.select(*parse_url(url));
  if (!proxy) return "direct";
  return proxy->unusable.empty() ? proxy->display : "unusable: " + proxy->unusable;
}

TEST(ProxySelection, FollowsTheStandardVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "http://h/", "direct"},
      {{{"HTTP_PROXY", "proxy:3128"}}, "http://h/", "http://proxy:3128"},
      {{{"HTTP_PROXY", "proxy:3128"}}, "https://h/", "direct"},
      {{{"https_proxy", "http://sp:8080"}}, "https://h/", "http://sp:8080"},
      {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}}, "http://h/", "http://lower:1"},
      {{{"ALL_PROXY", "http://all:3"}}, "https://h/", "http://all:3"},
      {{{"ALL_PROXY", "http://all:3"}, {"HTTP_PROXY", "http://p:4"}}, "http://h/", "http://p:4"},
      {{{"HTTP_PROXY", "http://p:4"}, {"NO_PROXY", "h,.corp"}}, "http://h/", "direct"},
      {{{"HTTP_PROXY", "http://p:4"}, {"no_proxy", "*"}}, "http://x.corp/", "direct"},
      {{{"HTTP_PROXY", "http://p:4"}, {"NO_PROXY", ".corp"}}, "http://x.corp/", "direct"},
      {{{"HTTP_PROXY", "http://p:4"}, {"NO_PROXY", ".corp"}}, "http://x.corp.evil/", "http://p:4"},
      {{{"HTTP_PROXY", ""}}, "http://h/", "direct"},
      {{{"HTTP_PROXY", "http://p:4"}, {"REQUEST_METHOD", "GET"}}, "http://h/", "direct"},
      {{{"http_proxy", "http://p:4"}, {"REQUEST_METHOD", "GET"}}, "http://h/", "http://p:4"},
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https://h/", "unusable: unsupported proxy scheme: socks5"},
      {{{"HTTP_PROXY", "http://p:99999"}}, "http://h/", "unusable: invalid proxy URL: invalid port number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chosen(settings_from(c.env), c.url), c.expected) << c.url << " with " << c.env.size() << " vars";
  }
}

TEST(ProxySelection, ProxyCredentialsBecomeProxyAuthorization) {
  const ProxyServer proxy = parse_proxy("http://user:secret@proxy.example:3128");
  EXPECT_EQ(proxy.host, "proxy.example");
  EXPECT_EQ(proxy.port, 3128);
  EXPECT_EQ(proxy.authorization, "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(proxy.display, "http://proxy.example:3128");  // no credentials in texts
}

}  // namespace
}  // namespace brenvik::net::client

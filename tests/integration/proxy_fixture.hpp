#pragma once
// The fixture of the tests that run one brenvik between mock local-model and
// upstream servers: its configuration written, the binary started and
// waited for, and the calls a test makes of it.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "harness.hpp"
#include "support/mock_server.hpp"
#include "support/stats_check.hpp"

namespace brenvik::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline const Headers kJson{{"content-type", "application/json"}};

// One brenvik between mock servers. Every test starts its own.
class ProxyTest : public ::testing::Test {
 protected:
  struct Setup {
    std::string upstream_url;  // server.upstream-url
    std::string llm_endpoint;  // llm.endpoint
    std::string server_yaml;   // further indented server keys
    std::string llm_yaml;      // further indented llm keys
    std::string routing_yaml;  // indented routing keys
    std::vector<std::string> env;
    std::string extra_yaml;    // further top-level sections
  };

  void start(const Setup& s) {
    port_ = free_port();
    std::string extra = "llm:\n  endpoint: \"" + s.llm_endpoint + "\"\n  model: local-model\n  timeout-secs: 1\n" +
                        s.llm_yaml;
    if (!s.routing_yaml.empty()) extra += "routing:\n" + s.routing_yaml;
    extra += s.extra_yaml;
    const std::string server = "  upstream-url: \"" + s.upstream_url + "\"\n" + s.server_yaml;
    write_file(dir_.path() / "brenvik.yaml", config_yaml("127.0.0.1:" + std::to_string(port_), extra, server));
    RunOptions options;
    options.env = s.env;
    run_.emplace(dir_.path(), std::move(options));
    ASSERT_TRUE(run_->wait_for_port(port_)) << "did not come up: " << run_->err();
  }

  static std::string url_of(const MockServer& m, std::string_view scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(m.port());
  }

  std::optional<HttpResponse> post(std::string_view body, Headers headers = kJson) {
    return fetch(port_, "POST", "/v1/chat/completions", body, headers);
  }

  boost::json::value stats() { return stats_of(port_); }

  static std::int64_t at(const boost::json::value& v, std::string_view dotted) { return json_at(v, dotted); }

  std::string log_line(std::string_view text) { return run_->wait_for_line(text); }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Brenvik> run_;
};

// A port on which nothing listens.
inline std::string refused_url() { return "http://127.0.0.1:" + std::to_string(free_port()); }

// The proxy's own classification question to the local model, told apart from
// a client's request by the prompt it carries.
inline bool is_classification(const Recorded& r) { return r.body.find("User request:") != std::string::npos; }

// The local model's answer to a classification question.
inline MockReply classified_as(std::string_view intent) {
  return json_reply(200, R"({"id":"c","object":"chat.completion","created":1,"model":"local-model","choices":[)"
                         R"({"index":0,"message":{"role":"assistant","content":"{\"intent\":\")" +
                             std::string(intent) +
                             R"(\",\"confidence\":0.9}"},"finish_reason":"stop"}],)"
                             R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
}

}  // namespace brenvik::testing

/*
 * Checks how Error and ConfigError values turn into what callers see: an HTTP status with a JSON
 * body, a debug text, a display text and a chain of causes. Errors are built through the named
 * factories, then read back through into_response(), debug(), display() and source(). Expected
 * texts are compared whole, so changing a prefix, a code or the JSON member order breaks a case.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

struct ReplyCase {
  Error error;
  unsigned status;
  std::string body;
};

TEST(ErrorReply, StatusCodeAndBodyFollowTheVariant) {
  // The bodies are raw strings, so their backslashes are JSON escapes: the message q"\n with a
  // real line feed must come out as q\"\n in the body. An empty upstream text still keeps its
  // prefix and the space after the colon.
  const ReplyCase cases[] = {
      {Error::upstream(""), 502, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: "}})"},
      {Error::json(ErrorSource::from_text("expected value")), 400,
       R"({"error":{"code":"JSON_ERROR","message":"JSON error: expected value"}})"},
      {Error::image("x"), 422, R"({"error":{"code":"IMAGE_ERROR","message":"Image processing error: x"}})"},
      {Error::timeout("t"), 504, R"({"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: t"}})"},
      {Error::http(ErrorSource::from_text("refused")), 502,
       R"({"error":{"code":"HTTP_ERROR","message":"HTTP request error: refused"}})"},
      {Error::llm("busy"), 502, R"({"error":{"code":"LLM_ERROR","message":"LLM inference error: busy"}})"},
      {Error::invalid_request("q\"\n"), 400,
       R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: q\"\n"}})"},
      {Error::intent("i"), 500, R"({"error":{"code":"INTENT_ERROR","message":"Intent classification error: i"}})"},
      {Error::io(ErrorSource::custom_other("Server error: boom")), 500,
       R"({"error":{"code":"IO_ERROR","message":"IO error: Server error: boom"}})"},
      {Error::routing("r"), 500, R"({"error":{"code":"ROUTING_ERROR","message":"Routing error: r"}})"},
      {Error::tool_execution("t"), 500,
       R"({"error":{"code":"TOOL_EXECUTION_ERROR","message":"Tool execution error: t"}})"},
      {Error::config(ConfigError::validation("server.bind must not be empty")), 500,
       R"({"error":{"code":"CONFIG_ERROR","message":"Configuration error: Invalid configuration: server.bind must not be empty"}})"},
  };
  for (const auto& c : cases) {
    const ErrorReply reply = c.error.into_response();
    EXPECT_EQ(reply.status, c.status) << c.error.debug();
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(ErrorDebug, NestsPayloadsWithQuotedTexts) {
  EXPECT_EQ(Error::upstream(R"(a "b" \c)").debug(), R"(Upstream("a \"b\" \\c"))");
  EXPECT_EQ(Error::config(ConfigError::validation("Invalid bind address: invalid socket address syntax")).debug(),
            R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  // ConfigError has its own debug text; inside an Error the same form appears nested, as in
  // Config(Validation(...)) above.
  EXPECT_EQ(ConfigError::not_found(R"("brenvik.yaml". Create one from config/default.yaml)").debug(),
            R"(NotFound("\"brenvik.yaml\". Create one from config/default.yaml"))");
  // The code 98 is Linux's number for an address in use, so the two expected texts below hold on
  // that platform only.
  const Error io = Error::io(ErrorSource::from_os(std::make_error_code(std::errc::address_in_use)));
  EXPECT_EQ(io.debug(), R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
  EXPECT_EQ(io.display(), "IO error: Address already in use (os error 98)");
}

TEST(ErrorSourceChain, WrappingVariantsExposeTheirCause) {
  EXPECT_FALSE(Error::upstream("x").source().has_value());
  const ConfigError parse = ConfigError::parse(ErrorSource::from_text("bad yaml"));
  const Error wrapped = Error::config(parse);
  ASSERT_TRUE(wrapped.source().has_value());
  EXPECT_EQ(wrapped.source()->message, "Failed to parse configuration: bad yaml");
  // ASSERT, because the next line dereferences the pointer. The chain has two links here: the
  // ConfigError's full message, then the text it was built from.
  ASSERT_NE(wrapped.source()->cause, nullptr);
  EXPECT_EQ(wrapped.source()->cause->message, "bad yaml");
  EXPECT_EQ(ConfigError::validation("v").source(), nullptr);
}

}  // namespace
}  // namespace brenvik

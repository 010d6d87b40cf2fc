#pragma once
// The program-wide error kinds and the one JSON error reply.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brenvik {

// An error raised by another component (the outbound HTTP client, the JSON
// reader, the operating system, the YAML reader), kept with its own causes.
struct ErrorSource {
  std::string message;  // display text
  std::string debug;    // debug rendering, e.g. Os { code: 2, ... }
  std::shared_ptr<const ErrorSource> cause;
  // Set by the outbound HTTP client so callers can tell the failures apart.
  bool is_connect = false;
  bool is_timeout = false;

  static ErrorSource from_text(std::string text);
  // Operating-system error in the form Os { code: N, kind: K, message: "..." }.
  static ErrorSource from_os(std::error_code ec);
  // An I/O error of kind "other" carrying its own text: Custom { kind: Other, error: "..." }.
  static ErrorSource custom_other(std::string text);

  // The step of an outbound HTTP exchange that failed, set by the outbound
  // HTTP client on the errors it returns (Other on every other error).
  enum class HttpStage {
    Other,
    Builder,   // the request could not be built (invalid URL or header)
    Request,   // connecting, sending, or waiting for the reply head
    Redirect,  // a redirect could not be followed (too many hops)
    Body,      // moving the reply body (reset, truncated, time limit)
    Decode,    // the reply body's framing could not be decoded
  };
  HttpStage http_stage = HttpStage::Other;
};

// Renders text the way a debug rendering shows a string: in double quotes,
// with `"` and `\` (and control characters) escaped.
std::string debug_quote(std::string_view text);

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(ErrorSource os_error);
  static ConfigError parse(ErrorSource reader_error);
  static ConfigError not_found(std::string text);
  static ConfigError validation(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The payload's own display text.
  const std::string& payload() const noexcept { return text_; }
  // "Failed to read configuration file: ...", "Invalid configuration: ..." etc.
  std::string display() const;
  // FileRead(Os {...}), Parse(...), NotFound("..."), Validation("...").
  std::string debug() const;
  // The wrapped error for FileRead and Parse; none for the text variants.
  const ErrorSource* source() const noexcept { return cause_.get(); }

 private:
  ConfigError(Kind kind, std::string text, std::shared_ptr<const ErrorSource> cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string text_;
  std::shared_ptr<const ErrorSource> cause_;
};

enum class ErrorKind {
  Config,
  Http,
  Json,
  Llm,
  Intent,
  Image,
  Io,
  Timeout,
  InvalidRequest,
  Upstream,
  Routing,
  ToolExecution,
};

// Status and body of an error reply; the body is always sent with
// content-type application/json and no other header.
struct ErrorReply {
  unsigned status;
  std::string body;
};

class Error {
 public:
  static Error config(ConfigError e);
  static Error http(ErrorSource e);
  static Error json(ErrorSource e);
  static Error io(ErrorSource e);
  static Error llm(std::string text);
  static Error intent(std::string text);
  static Error image(std::string text);
  static Error timeout(std::string text);
  static Error invalid_request(std::string text);
  static Error upstream(std::string text);
  static Error routing(std::string text);
  static Error tool_execution(std::string text);

  ErrorKind kind() const noexcept { return kind_; }
  // "Upstream error: ...", "Configuration error: ..." and so on.
  std::string display() const;
  // Variant name and payload, e.g. Upstream("..."), Config(Validation("...")).
  std::string debug() const;
  // The message text of a text variant, or the wrapped error's display text.
  std::string payload_display() const;
  // The wrapped cause for Config, Http, Json and Io; empty for text variants.
  std::optional<ErrorSource> source() const;
  const ConfigError* config_error() const noexcept {
    return config_ ? &*config_ : nullptr;
  }
  // The wrapped component error of Http, Json and Io.
  const ErrorSource* wrapped() const noexcept { return wrapped_.get(); }

  unsigned status() const noexcept;
  std::string_view code() const noexcept;
  // The JSON error reply: {"error":{"code":...,"message":...}}.
  ErrorReply into_response() const;

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind_;
  std::string text_;
  std::optional<ConfigError> config_;
  std::shared_ptr<const ErrorSource> wrapped_;
};

std::string_view variant_name(ErrorKind kind) noexcept;

}  // namespace brenvik

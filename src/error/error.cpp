/*
 * Builds the program's error values and renders them as display text, as debug text and as a JSON
 * reply. The factories decide what an Error carries: a ConfigError, a wrapped ErrorSource, or
 * plain text. The renderers tell these apart by testing config_ first, then wrapped_, and falling
 * back to text_. Prefix, debug name, reply code and HTTP status come from one table indexed by the
 * error kind, so the payload never influences the status.
 */
#include "error/error.hpp"

#include <cerrno>
#include <cstring>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace brenvik {
namespace {

// Used for the debug text of from_os alone. A number not listed here still renders, as
// "Uncategorized".
std::string_view errno_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    // Where EAGAIN has the same value, as on Linux, it lands here too, and a case of its own would
    // be a duplicate that does not compile.
    case EWOULDBLOCK: return "WouldBlock";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EMFILE:
    case ENFILE: return "Uncategorized";
    default: return "Uncategorized";
  }
}

struct Row {
  std::string_view name;
  std::string_view prefix;
  std::string_view code;
  unsigned status;
};

// Indexed by ErrorKind.
constexpr Row kRows[] = {
    {"Config", "Configuration error: ", "CONFIG_ERROR", 500},
    {"Http", "HTTP request error: ", "HTTP_ERROR", 502},
    {"Json", "JSON error: ", "JSON_ERROR", 400},
    {"Llm", "LLM inference error: ", "LLM_ERROR", 502},
    {"Intent", "Intent classification error: ", "INTENT_ERROR", 500},
    {"Image", "Image processing error: ", "IMAGE_ERROR", 422},
    {"Io", "IO error: ", "IO_ERROR", 500},
    {"Timeout", "Timeout error: ", "TIMEOUT_ERROR", 504},
    {"InvalidRequest", "Invalid request: ", "INVALID_REQUEST", 400},
    {"Upstream", "Upstream error: ", "UPSTREAM_ERROR", 502},
    {"Routing", "Routing error: ", "ROUTING_ERROR", 500},
    {"ToolExecution", "Tool execution error: ", "TOOL_EXECUTION_ERROR", 500},
};

// No bounds check: the enumerator's value is the row number, so a new ErrorKind needs its row at
// the same position. Timeout, for example, has value 7 and reads the eighth row, with status 504.
const Row& row(ErrorKind kind) { return kRows[static_cast<int>(kind)]; }

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters; they are copied through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

ErrorSource ErrorSource::from_text(std::string text) {
  ErrorSource e;
  // Must come before the move on the next line, which gives the text away.
  e.debug = debug_quote(text);
  e.message = std::move(text);
  return e;
}

ErrorSource ErrorSource::from_os(std::error_code ec) {
  ErrorSource e;
  const std::string message = ec.message();
  // Values of these two categories are treated as errno numbers, which is what errno_kind expects.
  // Another category numbers its errors its own way, so its value is left out and just the message
  // is kept. ENOENT gives "No such file or directory (os error 2)" on Linux, with kind NotFound in
  // the debug text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    e.message = fmt::format("{} (os error {})", message, ec.value());
    e.debug = fmt::format("Os {{ code: {}, kind: {}, message: {} }}", ec.value(),
                          errno_kind(ec.value()), debug_quote(message));
  } else {
    e.message = message;
    e.debug = fmt::format("Custom {{ kind: Other, error: {} }}", debug_quote(message));
  }
  return e;
}

ErrorSource ErrorSource::custom_other(std::string text) {
  ErrorSource e;
  e.debug = fmt::format("Custom {{ kind: Other, error: {} }}", debug_quote(text));
  e.message = std::move(text);
  return e;
}

// ConfigError

ConfigError ConfigError::file_read(ErrorSource os_error) {
  // A copy, not a move: the source keeps its own message for callers that follow the cause.
  std::string text = os_error.message;
  return {Kind::FileRead, std::move(text), std::make_shared<const ErrorSource>(std::move(os_error))};
}
ConfigError ConfigError::parse(ErrorSource reader_error) {
  std::string text = reader_error.message;
  return {Kind::Parse, std::move(text), std::make_shared<const ErrorSource>(std::move(reader_error))};
}
// The two text kinds carry no cause, so source() returns null for them.
ConfigError ConfigError::not_found(std::string text) { return {Kind::NotFound, std::move(text), nullptr}; }
ConfigError ConfigError::validation(std::string text) { return {Kind::Validation, std::move(text), nullptr}; }

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead: return "Failed to read configuration file: " + text_;
    case Kind::Parse: return "Failed to parse configuration: " + text_;
    case Kind::NotFound: {
      // The lookup's message already opens with these words (its debug
      // rendering shows it whole); they are not repeated.
      constexpr std::string_view kPrefix = "Configuration file not found: ";
      if (std::string_view(text_).starts_with(kPrefix)) return text_;
      return std::string(kPrefix) + text_;
    }
    case Kind::Validation: return "Invalid configuration: " + text_;
  }
  // Reached only if kind_ holds no enumerator. Without a default label the compiler can warn when
  // a new Kind is not handled above.
  return text_;
}

std::string ConfigError::debug() const {
  switch (kind_) {
    // Dereferenced without a test: file_read() and parse() are what create these two kinds, and
    // both set a cause.
    case Kind::FileRead: return "FileRead(" + cause_->debug + ")";
    case Kind::Parse: return "Parse(" + cause_->debug + ")";
    case Kind::NotFound: return "NotFound(" + debug_quote(text_) + ")";
    case Kind::Validation: return "Validation(" + debug_quote(text_) + ")";
  }
  return text_;
}

// Error


Error Error::config(ConfigError e) {
  // The text stays empty here and in the other wrapping factories; the renderers find the payload
  // before they would reach text_.
  Error err(ErrorKind::Config, {});
  err.config_ = std::move(e);
  return err;
}
Error Error::http(ErrorSource e) {
  Error err(ErrorKind::Http, {});
  // Held through a shared pointer to const, so copies of the Error share one source instead of
  // duplicating its chain.
  err.wrapped_ = std::make_shared<const ErrorSource>(std::move(e));
  return err;
}
Error Error::json(ErrorSource e) {
  Error err(ErrorKind::Json, {});
  err.wrapped_ = std::make_shared<const ErrorSource>(std::move(e));
  return err;
}
Error Error::io(ErrorSource e) {
  Error err(ErrorKind::Io, {});
  err.wrapped_ = std::make_shared<const ErrorSource>(std::move(e));
  return err;
}
Error Error::llm(std::string text) { return {ErrorKind::Llm, std::move(text)}; }
Error Error::intent(std::string text) { return {ErrorKind::Intent, std::move(text)}; }
Error Error::image(std::string text) { return {ErrorKind::Image, std::move(text)}; }
Error Error::timeout(std::string text) { return {ErrorKind::Timeout, std::move(text)}; }
Error Error::invalid_request(std::string text) { return {ErrorKind::InvalidRequest, std::move(text)}; }
Error Error::upstream(std::string text) { return {ErrorKind::Upstream, std::move(text)}; }
Error Error::routing(std::string text) { return {ErrorKind::Routing, std::move(text)}; }
Error Error::tool_execution(std::string text) { return {ErrorKind::ToolExecution, std::move(text)}; }

std::string_view variant_name(ErrorKind kind) noexcept { return row(kind).name; }

std::string Error::payload_display() const {
  if (config_) return config_->display();
  if (wrapped_) return wrapped_->message;
  return text_;
}

// Prefixes nest for configuration errors: a validation text "x" becomes "Configuration error:
// Invalid configuration: x".
std::string Error::display() const {
  std::string out(row(kind_).prefix);
  out += payload_display();
  return out;
}

std::string Error::debug() const {
  std::string out(row(kind_).name);
  out += '(';
  if (config_) {
    out += config_->debug();
  } else if (wrapped_) {
    out += wrapped_->debug;
  } else {
    out += debug_quote(text_);
  }
  out += ')';
  return out;
}

// A ConfigError is not an ErrorSource, so one is made from its two renderings, with the wrapped OS
// or reader error as the next cause. A wrapped error is returned as a copy, keeping its connect,
// timeout and stage marks.
std::optional<ErrorSource> Error::source() const {
  if (config_) {
    ErrorSource s;
    s.message = config_->display();
    s.debug = config_->debug();
    if (const ErrorSource* inner = config_->source()) {
      s.cause = std::make_shared<const ErrorSource>(*inner);
    }
    return s;
  }
  if (wrapped_) return *wrapped_;
  return std::nullopt;
}

unsigned Error::status() const noexcept { return row(kind_).status; }
std::string_view Error::code() const noexcept { return row(kind_).code; }

ErrorReply Error::into_response() const {
  // Written by hand so that "code" always precedes "message".
  std::string body = R"({"error":{"code":)";
  body += boost::json::serialize(boost::json::value(boost::json::string_view(code())));
  body += R"(,"message":)";
  // Serialized as a JSON string, so quotes and line breaks in the message are escaped and cannot
  // end the string early. A Timeout error with text "slow" gives
  // {"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: slow"}}.
  body += boost::json::serialize(boost::json::value(display()));
  body += "}}";
  return {status(), std::move(body)};
}

}  // namespace brenvik

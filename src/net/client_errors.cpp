/*
 * Builds the client's errors from the innermost reason outwards. Leaves carry only a message and a
 * debug text; caused() and top() wrap a finished error and keep it as `cause`. Each message holds
 * just its own layer's text, while each wrapper's debug text embeds its cause's, so the outermost
 * one spells out the whole chain. The outermost builders go through top(), which records the
 * stage, and those with flags set them on its result.
 */
#include "net/client_errors.hpp"

#include <memory>

namespace brenvik::net::client {
namespace {

using Stage = ErrorSource::HttpStage;

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::Builder: return "Builder";
    case Stage::Request: return "Request";
    case Stage::Redirect: return "Redirect";
    case Stage::Body: return "Body";
    case Stage::Decode: return "Decode";
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    case Stage::Other: break;
  }
  return "Other";
}

// "{display} for url ({url})" with the debug form
// Error { kind: K, url: "...", source: ... }.
ErrorSource top(Stage stage, std::string display, std::optional<std::string_view> url, ErrorSource cause) {
  ErrorSource e;
  if (url) display += " for url (" + std::string(*url) + ")";
  e.message = std::move(display);
  e.debug = "Error { kind: " + std::string(stage_name(stage));
  if (url) e.debug += ", url: " + debug_quote(*url);
  // Must precede the move below, which hands the cause's strings to the shared copy.
  e.debug += ", source: " + cause.debug + " }";
  e.cause = std::make_shared<const ErrorSource>(std::move(cause));
  e.http_stage = stage;
  return e;
}

}  // namespace

ErrorSource text_error(std::string text) { return ErrorSource::from_text(std::move(text)); }

ErrorSource io_error(const boost::system::error_code& ec) {
  // Asio's end-of-file, for one, has a category of its own, so its number is no errno and only its
  // text is kept.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return ErrorSource::from_os(std::error_code(ec.value(), std::system_category()));
  }
  return ErrorSource::custom_other(ec.message());
}

ErrorSource timed_out() {
  ErrorSource e;
  e.message = "operation timed out";
  e.debug = "TimedOut";
  return e;
}

ErrorSource canceled() {
  ErrorSource e;
  e.message = "operation was canceled";
  e.debug = "Canceled";
  return e;
}

// The prefix must open the parenthesis closed here: "Error(Connect, " around timed_out() gives
// "Error(Connect, TimedOut)".
ErrorSource caused(std::string text, std::string_view debug_prefix, ErrorSource cause) {
  ErrorSource e;
  e.debug = std::string(debug_prefix) + cause.debug + ")";
  e.message = std::move(text);
  e.cause = std::make_shared<const ErrorSource>(std::move(cause));
  return e;
}

// The flags are independent: a connect that ran out of time sets both.
ErrorSource request_failed(std::string_view url, ErrorSource cause, bool is_connect, bool is_timeout) {
  ErrorSource e = top(Stage::Request, "error sending request", url, std::move(cause));
  e.is_connect = is_connect;
  e.is_timeout = is_timeout;
  return e;
}

ErrorSource body_failed(ErrorSource cause, bool is_timeout) {
  ErrorSource e = top(Stage::Body, "request or response body error", std::nullopt, std::move(cause));
  e.is_timeout = is_timeout;
  return e;
}

// The limit goes in the message, the count received only in the cause.
ErrorSource body_too_large(std::size_t limit, std::size_t received) {
  return top(Stage::Body, "response body larger than " + std::to_string(limit) + " bytes", std::nullopt,
             text_error("reading stopped after " + std::to_string(received) + " bytes"));
}

ErrorSource decode_failed(ErrorSource cause) {
  return top(Stage::Decode, "error decoding response body", std::nullopt, std::move(cause));
}

ErrorSource redirect_failed(std::string_view url, ErrorSource cause) {
  return top(Stage::Redirect, "error following redirect", url, std::move(cause));
}

ErrorSource builder_failed(std::optional<std::string_view> url, ErrorSource cause) {
  return top(Stage::Builder, "builder error", url, std::move(cause));
}

}  // namespace brenvik::net::client

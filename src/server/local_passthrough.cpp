/*
 * Sends one non-streaming request to the local model server and decides whether its answer is
 * relayed, turned into an error or given up so that the upstream can answer. The checks run from
 * cheapest to dearest: was there a reply head, is it a 5xx, can the body be read, did the context
 * overflow, is there a usable choice. Giving up notes one fallback with its reason and returns
 * nullopt; usage is recorded only for a reply that gets past all of these.
 */
#include "server/local_passthrough.hpp"

#include <chrono>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "log/clip.hpp"
#include "log/compiled.hpp"
#include "log/log.hpp"
#include "pipeline/local_route.hpp"
#include "server/local_context.hpp"
#include "server/outbound_call.hpp"
#include "server/usage_scan.hpp"

namespace brenvik {

// One good choice is enough, so choices that are malformed or empty are skipped and do not fail
// the reply. A body that is not a JSON object, or has no `choices` array, is unusable.
bool has_usable_choice(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value reply = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  if (ec || !reply.is_object()) return false;
  const boost::json::value* choices = reply.as_object().if_contains("choices");
  if (choices == nullptr || !choices->is_array()) return false;
  for (const boost::json::value& choice : choices->as_array()) {
    const boost::json::value* message = choice.is_object() ? choice.as_object().if_contains("message") : nullptr;
    if (message == nullptr || !message->is_object()) continue;
    const boost::json::object& m = message->as_object();
    // Tool calls are looked at before the content, since a message that calls tools commonly has
    // null content and would otherwise count as empty.
    if (const boost::json::value* calls = m.if_contains("tool_calls");
        calls && calls->is_array() && !calls->as_array().empty()) {
      return true;
    }
    const boost::json::value* content = m.if_contains("content");
    if (content == nullptr) continue;
    if (content->is_string() && !content->as_string().empty()) return true;
    // Content may also be a list of parts; a single part with non-empty text makes the choice
    // usable.
    if (content->is_array()) {
      for (const boost::json::value& part : content->as_array()) {
        const boost::json::value* text = part.is_object() ? part.as_object().if_contains("text") : nullptr;
        if (text && text->is_string() && !text->as_string().empty()) return true;
      }
    }
  }
  return false;
}

boost::asio::awaitable<std::optional<Result<net::Reply, Error>>> local_llm_passthrough(
    const AppState& state, const ChatCompletionRequest& request, std::span<const net::Header> client,
    LocalCall call) {
  const std::string model = modified_model_name(request.model);
  const auto start = std::chrono::steady_clock::now();
  const bool may_fall_back = call.on_failure != OnLocalFailure::error;

  // The endpoint is the complete URL; local_post leaves the client's
  // credentials out, so none can reach the local server.
  auto sent = co_await state.client->send(local_post(state.config, request, client, call.on_failure));
  // A server that answers again may have been restarted with another context.
  if (state.stats->record_peer(Side::local, sent.has_value())) ask_local_context(state);
  if (!sent) {
    const ErrorSource& e = sent.error();
    if (may_fall_back) {
      note_fallback(*state.stats, failure_reason(e), error_chain(e));
      co_return std::nullopt;
    }
    log::error(log::target::server, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", log::clip(model),
               seconds_since(start), e.is_connect, e.is_timeout, error_chain(e));
    co_return fail(Error::upstream("Failed to call local LLM: " + e.message));
  }
  const unsigned status = sent->status();
  // Decided on the head alone, so the body of a failed server is not waited for. Where no fallback
  // is allowed, a 5xx goes on and is relayed with its own status.
  if (may_fall_back && status >= 500) {
    note_fallback(*state.stats, FallbackReason::status, sent->status_text());
    co_return std::nullopt;
  }
  auto body = co_await sent->read_all(reply_limit(state.config));
  // Once a head has been accepted, a broken read is an error in every mode: it is not handed to
  // the upstream, even where `on_failure` allows that for earlier failures.
  if (!body) {
    const ErrorSource& e = body.error();
    log::error(log::target::server, "Local LLM read failed (model={} elapsed={:.1f}s timeout={}): {}", log::clip(model),
               seconds_since(start), e.is_timeout, error_chain(e));
    co_return fail(Error::upstream("Failed to read local LLM response: " + e.message));
  }
  // A content-coded body cannot be read as JSON here. The context check and the usage count are
  // skipped for it, and under `upstream_if_unusable` it counts as unusable; otherwise it is
  // relayed as it is.
  const bool coded = is_content_coded(sent->headers());
  // A conversation the server could not hold did not fit, whatever the
  // budget's estimate said.
  if (may_fall_back && !coded && says_context_exceeded(status, *body)) {
    note_fallback(*state.stats, FallbackReason::no_fit, sent->status_text() + ": the context was exceeded");
    co_return std::nullopt;
  }
  // This comes after the context check, so that an overflow is counted as `no_fit` and not as
  // `unusable`. The other modes relay what remains, a 4xx included.
  if (call.on_failure == OnLocalFailure::upstream_if_unusable) {
    if (status < 200 || status > 299) {
      note_fallback(*state.stats, FallbackReason::unusable, sent->status_text());
      co_return std::nullopt;
    }
    if (coded || !has_usable_choice(*body)) {
      note_fallback(*state.stats, FallbackReason::unusable, "no choice with text or tool calls");
      co_return std::nullopt;
    }
  }

  // Replies given up for the upstream have returned by now, so their tokens are not counted here.
  // A non-2xx reply that carries usage still is.
  if (const auto usage = coded ? std::nullopt : reply_usage(*body)) {
    state.stats->record_llm(model, *usage, call.saves_upstream);
  }
  if (status < 200 || status > 299) {
    log::error(log::target::server, "Local LLM returned non-2xx: {} (model={} elapsed={:.1f}s)", sent->status_text(),
               log::clip(model), seconds_since(start));
  } else {
    log::info(log::target::server, FMT_COMPILE("Local LLM complete (model={} elapsed={:.1f}s)"), log::clip(model),
              seconds_since(start));
  }
  co_return relay_reply(status, sent->headers(), std::move(*body));
}

}  // namespace brenvik

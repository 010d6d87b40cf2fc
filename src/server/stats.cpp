/*
 * Counts what the proxy does and renders the counts, the model list and the health answer as JSON.
 * The plain counters do the arithmetic, and their shared wrapper runs the method of the same name
 * inside one update call. The last outcome of each peer takes another path: it sits in an atomic
 * integer that is exchanged and loaded without update. Rendering works only from the arguments it
 * is given, writing the statistics by hand so that the key order is fixed by the order of the
 * statements.
 */
#include "server/stats.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace brenvik {

// Creates a zeroed entry the first time a name is seen, so a model shows up in the JSON from its
// first recorded call. The name is copied into the key, so the view need not outlive the call.
ModelStats& Stats::model(std::string_view name) { return per_model[std::string(name)]; }

// Kept-local tokens are counted on top of the usual ones, not instead of them. With usage 100/20
// and kept_local set, 100 is added to llm_input_tokens, to kept_local_input_tokens and to the
// model's input_tokens.
void Stats::record_llm(std::string_view name, const TokenUsage& usage, bool kept_local) {
  if (kept_local) record_kept_local(usage);
  add_count(llm_requests, 1);
  add_count(llm_input_tokens, usage.prompt);
  add_count(llm_output_tokens, usage.completion);
  ModelStats& m = model(name);
  add_count(m.requests, 1);
  add_count(m.input_tokens, usage.prompt);
  add_count(m.output_tokens, usage.completion);
}

// Shares the per-model entry with the local side: a name answered by both has one set of counts,
// and only the llm and remote totals tell the sides apart.
void Stats::record_remote(std::string_view name, const TokenUsage& usage) {
  add_count(remote_requests, 1);
  add_count(remote_input_tokens, usage.prompt);
  add_count(remote_output_tokens, usage.completion);
  ModelStats& m = model(name);
  add_count(m.requests, 1);
  add_count(m.input_tokens, usage.prompt);
  add_count(m.output_tokens, usage.completion);
}

// The request goes to bypass_requests and not to remote_requests, while its tokens join the remote
// totals. Dividing remote tokens by remote requests therefore gives no true average once there are
// bypasses.
void Stats::record_bypass(std::string_view name, const TokenUsage& usage) {
  add_count(bypass_requests, 1);
  add_count(remote_input_tokens, usage.prompt);
  add_count(remote_output_tokens, usage.completion);
  ModelStats& m = model(name);
  add_count(m.requests, 1);
  add_count(m.input_tokens, usage.prompt);
  add_count(m.output_tokens, usage.completion);
}

// Counts only the request. Its tokens come separately through record_stream_usage, so a stream
// whose usage is not recorded still counts here.
void Stats::record_stream(std::string_view name) {
  add_count(remote_stream_requests, 1);
  add_count(model(name).stream_requests, 1);
}

void Stats::record_llm_stream(std::string_view name) {
  add_count(llm_stream_requests, 1);
  add_count(model(name).stream_requests, 1);
}

// Adds tokens but no request, since record_stream or record_llm_stream counts that. The side
// totals keep streamed tokens apart from the others; the per-model entry adds both into the same
// two fields.
void Stats::record_stream_usage(std::string_view name, bool local, const TokenUsage& usage, bool kept_local) {
  if (kept_local) record_kept_local(usage);
  add_count(local ? llm_stream_input_tokens : remote_stream_input_tokens, usage.prompt);
  add_count(local ? llm_stream_output_tokens : remote_stream_output_tokens, usage.completion);
  ModelStats& m = model(name);
  add_count(m.input_tokens, usage.prompt);
  add_count(m.output_tokens, usage.completion);
}

void Stats::record_stream_mid_error() { add_count(stream_mid_errors, 1); }

void Stats::record_passthrough(std::string_view family) {
  add_count(passthrough.requests, 1);
  add_count(passthrough.families[std::string(family)].requests, 1);
}

// Leaves the request counts alone, so errors is not a share of requests unless record_passthrough
// is called for the same request too.
void Stats::record_passthrough_error(std::string_view family) {
  add_count(passthrough.errors, 1);
  add_count(passthrough.families[std::string(family)].errors, 1);
}

// Missing parts count as 0, and a reported total is taken as it stands even if it differs from the
// sum. Input 10 with nothing else gives 10/0 and total 10; input 10, output 2 and total 15 keeps
// 15. Tokens are held by family only, with no overall sum.
void Stats::record_passthrough_usage(std::string_view family, const ApiUsage& usage) {
  const std::uint64_t input = usage.input.value_or(0);
  const std::uint64_t output = usage.output.value_or(0);
  PassthroughFamily& f = passthrough.families[std::string(family)];
  add_count(f.input_tokens, input);
  add_count(f.output_tokens, output);
  add_count(f.total_tokens, usage.total.value_or(saturating_add(input, output)));
}

// The enum's value is the row and the kind is the column, 0 for JSON and 1 for a stream.
// stats_json reads with the same cast and columns, so both must change together.
void Stats::record_route(ChatRoute route, bool stream) {
  add_count(routes[static_cast<std::size_t>(route)][stream ? 1 : 0], 1);
}

void Stats::record_fallback(FallbackReason reason) { add_count(fallbacks[static_cast<std::size_t>(reason)], 1); }

void Stats::record_kept_local(const TokenUsage& usage) {
  add_count(kept_local_input_tokens, usage.prompt);
  add_count(kept_local_output_tokens, usage.completion);
}

// A classification without usage still counts as a request and adds no tokens.
void Stats::record_classification(const std::optional<TokenUsage>& usage) {
  add_count(classification_requests, 1);
  if (!usage) return;
  add_count(classification_input_tokens, usage->prompt);
  add_count(classification_output_tokens, usage->completion);
}

void SharedStats::record_classification(const std::optional<TokenUsage>& usage) {
  update([&](Stats& s) { s.record_classification(usage); });
}

// Packs time and outcome into one integer: positive milliseconds for an answer, negative for a
// failure. A single exchange thus replaces both at once, and no reader can pair one call's time
// with another's outcome.
bool SharedStats::record_peer(Side side, bool answered) noexcept {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::int64_t before =
      peers_[side == Side::local ? 0 : 1].exchange(answered ? now : -now, std::memory_order_relaxed);
  // True only when an answer follows a recorded failure. A slot holding 0 gives false. Because
  // exchange hands each old value to one caller, only the first of several concurrent successes
  // after a failure gets true.
  return answered && before < 0;
}

PeerCalls SharedStats::peers() const noexcept {
  const auto read = [&](std::size_t i) {
    // Loaded once, so both fields come from the same call: -5000 becomes not answered at 5000, and
    // 0 stays not answered at 0. The two peers are loaded one after the other and need not belong
    // to the same moment.
    const std::int64_t at = peers_[i].load(std::memory_order_relaxed);
    return PeerCall{at > 0, at < 0 ? -at : at};
  };
  return {read(0), read(1)};
}

// Like the other forwarders, captures its arguments by reference, which relies on update running
// the lambda before it returns.
void SharedStats::record_route(ChatRoute route, bool stream) {
  update([&](Stats& s) { s.record_route(route, stream); });
}
void SharedStats::record_fallback(FallbackReason reason) {
  update([&](Stats& s) { s.record_fallback(reason); });
}
void SharedStats::record_kept_local(const TokenUsage& usage) {
  update([&](Stats& s) { s.record_kept_local(usage); });
}
void SharedStats::record_llm(std::string_view model, const TokenUsage& usage, bool kept_local) {
  update([&](Stats& s) { s.record_llm(model, usage, kept_local); });
}
void SharedStats::record_remote(std::string_view model, const TokenUsage& usage) {
  update([&](Stats& s) { s.record_remote(model, usage); });
}
void SharedStats::record_bypass(std::string_view model, const TokenUsage& usage) {
  update([&](Stats& s) { s.record_bypass(model, usage); });
}
void SharedStats::record_stream(std::string_view model) {
  update([&](Stats& s) { s.record_stream(model); });
}
void SharedStats::record_llm_stream(std::string_view model) {
  update([&](Stats& s) { s.record_llm_stream(model); });
}
void SharedStats::record_stream_usage(std::string_view model, bool local, const TokenUsage& usage,
                                      bool kept_local) {
  update([&](Stats& s) { s.record_stream_usage(model, local, usage, kept_local); });
}
void SharedStats::record_stream_mid_error() {
  update([](Stats& s) { s.record_stream_mid_error(); });
}
void SharedStats::record_passthrough(std::string_view family) {
  update([&](Stats& s) { s.record_passthrough(family); });
}
void SharedStats::record_passthrough_error(std::string_view family) {
  update([&](Stats& s) { s.record_passthrough_error(family); });
}
void SharedStats::record_passthrough_usage(std::string_view family, const ApiUsage& usage) {
  update([&](Stats& s) { s.record_passthrough_usage(family, usage); });
}

namespace {

// Appends `"key":` with the key already known to need no escaping.
// A map's entries in name order: std::string compares as unsigned bytes,
// which is the order the JSON wants.
template <class Map>
std::vector<const typename Map::value_type*> sorted_by_name(const Map& map) {
  // Holds pointers into the map, not copies, so the map must stay alive and unchanged while the
  // result is in use.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return entries;
}

// Writes the name without escaping. Callers pass literals or the names of routes and reasons; text
// from the configuration or from map keys goes through string_value instead.
void key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

// The serializer adds the surrounding quotes and escapes what JSON requires, so a quote inside a
// model name cannot end the string early.
void string_value(std::string& out, std::string_view text) {
  out += boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

// Writes a comma after the value unless last is set. The final member of an object must set it,
// because JSON allows no trailing comma.
void number(std::string& out, std::string_view name, std::uint64_t value, bool last = false) {
  key(out, name);
  fmt::format_to(std::back_inserter(out), "{}", value);
  if (!last) out += ',';
}


void peer(std::string& out, const PeerCall& call) {
  out += R"({"answered":)";
  // A time of 0 stands for no call yet and gives null, whatever answered says. A failure at 5000
  // is written as {"answered":false,"at_ms":5000}.
  out += call.at_ms == 0 ? "null" : call.answered ? "true" : "false";
  fmt::format_to(std::back_inserter(out), R"(,"at_ms":{}}})", call.at_ms);
}

}  // namespace

// Every object below is written with its keys already in ascending byte
// order; the model names are sorted before writing.
std::string stats_json(std::uint64_t requests_processed, const Config& config, const Stats& s,
                       const PeerCalls& peers) {
  std::string out;
  // An estimate to save reallocations, not a limit: 3 models reserve 1408 bytes, and the string
  // grows if it needs more.
  out.reserve(1024 + s.per_model.size() * 128);
  out += '{';
  key(out, "classification");
  out += '{';
  number(out, "input_tokens", s.classification_input_tokens);
  number(out, "output_tokens", s.classification_output_tokens);
  number(out, "requests", s.classification_requests);
  number(out, "total_tokens", saturating_add(s.classification_input_tokens, s.classification_output_tokens), true);
  out += "},";
  key(out, "fallbacks");
  out += '{';
  // Written in name order.
  constexpr FallbackReason kReasons[] = {FallbackReason::no_fit, FallbackReason::status, FallbackReason::timeout,
                                         FallbackReason::unreachable, FallbackReason::unusable};
  // Stops the build when a reason is added without extending the list. It checks the length only;
  // order and repeats are up to whoever edits the list.
  static_assert(std::size(kReasons) == kFallbackReasonCount);
  for (std::size_t i = 0; i < kFallbackReasonCount; ++i) {
    // Name and count are both looked up by the enum value, so the list may follow name order
    // whatever order the enum has.
    number(out, reason_name(kReasons[i]), s.fallbacks[static_cast<std::size_t>(kReasons[i])],
           i + 1 == kFallbackReasonCount);
  }
  out += "},";
  key(out, "image_pipeline_enabled");
  out += config.image_pipeline.enabled ? "true," : "false,";

  key(out, "llm");
  out += '{';
  number(out, "input_tokens", s.llm_input_tokens);
  number(out, "output_tokens", s.llm_output_tokens);
  number(out, "requests", s.llm_requests);
  number(out, "stream_input_tokens", s.llm_stream_input_tokens);
  number(out, "stream_output_tokens", s.llm_stream_output_tokens);
  number(out, "stream_requests", s.llm_stream_requests);
  // Covers streamed and other tokens alike: 10 in and 20 out plus 30 in and 40 out as streams give
  // 100.
  number(out, "total_tokens",
         saturating_add(saturating_add(s.llm_input_tokens, s.llm_output_tokens),
                        saturating_add(s.llm_stream_input_tokens, s.llm_stream_output_tokens)),
         true);
  out += "},";

  key(out, "local");
  out += '{';
  number(out, "input_tokens_estimated", s.local_input_tokens_estimated);
  number(out, "requests", s.local_requests, true);
  out += "},";

  key(out, "local_llm");
  string_value(out, config.llm.endpoint);
  out += ',';

  key(out, "passthrough");
  out += '{';
  number(out, "errors", s.passthrough.errors);
  key(out, "families");
  out += '{';
  const auto families = sorted_by_name(s.passthrough.families);
  for (std::size_t i = 0; i < families.size(); ++i) {
    const auto& [name, f] = *families[i];
    if (i > 0) out += ',';
    string_value(out, name);
    out += ":{";
    number(out, "errors", f.errors);
    number(out, "input_tokens", f.input_tokens);
    number(out, "output_tokens", f.output_tokens);
    number(out, "requests", f.requests);
    // Written from its own counter, unlike the per-model total, because it may include totals
    // reported by the server that differ from input plus output.
    number(out, "total_tokens", f.total_tokens, true);
    out += '}';
  }
  out += "},";
  number(out, "requests", s.passthrough.requests, true);
  out += "},";

  key(out, "peers");
  out += R"({"local":)";
  peer(out, peers.local);
  out += R"(,"upstream":)";
  peer(out, peers.upstream);
  out += "},";

  key(out, "per_model");
  out += '{';
  const auto entries = sorted_by_name(s.per_model);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, m] = *entries[i];
    if (i > 0) out += ',';
    string_value(out, name);
    out += ":{";
    number(out, "input_tokens", m.input_tokens);
    number(out, "output_tokens", m.output_tokens);
    number(out, "requests", m.requests);
    number(out, "stream_requests", m.stream_requests);
    number(out, "total_tokens", saturating_add(m.input_tokens, m.output_tokens), true);
    out += '}';
  }
  out += "},";

  // Bypassed tokens are already inside remote_input_tokens. A bypass of 10, a remote call of 20
  // and a stream of 30 prompt tokens give a total of 60.
  const std::uint64_t total_input = saturating_add(s.remote_input_tokens, s.remote_stream_input_tokens);
  const std::uint64_t total_output = saturating_add(s.remote_output_tokens, s.remote_stream_output_tokens);
  key(out, "remote");
  out += '{';
  number(out, "bypass_requests", s.bypass_requests);
  number(out, "input_tokens", s.remote_input_tokens);
  number(out, "output_tokens", s.remote_output_tokens);
  number(out, "requests", s.remote_requests);
  number(out, "stream_input_tokens", s.remote_stream_input_tokens);
  number(out, "stream_mid_errors", s.stream_mid_errors);
  number(out, "stream_output_tokens", s.remote_stream_output_tokens);
  number(out, "stream_requests", s.remote_stream_requests);
  number(out, "total_input_tokens", total_input);
  number(out, "total_output_tokens", total_output);
  number(out, "total_tokens", saturating_add(total_input, total_output), true);
  out += "},";

  number(out, "requests_processed", requests_processed);
  key(out, "routes");
  out += '{';
  // Written in name order; a route that only a request of one kind can take
  // has only that kind's count.
  struct RouteKinds {
    ChatRoute route;
    bool json;
    bool stream;
  };
  constexpr RouteKinds kRoutes[] = {
      {ChatRoute::bypass, true, false},     {ChatRoute::fast_local, true, true},
      {ChatRoute::local_first, true, false}, {ChatRoute::local_model, true, true},
      {ChatRoute::local_only, true, true},   {ChatRoute::remote, true, true},
  };
  // As with the reasons, a new route fails the build until it is given a row and its kinds here.
  static_assert(std::size(kRoutes) == kChatRouteCount);
  for (std::size_t i = 0; i < kChatRouteCount; ++i) {
    const auto& counts = s.routes[static_cast<std::size_t>(kRoutes[i].route)];
    if (i > 0) out += ',';
    key(out, route_name(kRoutes[i].route));
    out += '{';
    // The JSON count is the last member when the route has no stream count, so the comma depends
    // on the other flag. A count recorded under a kind whose flag is false is not written.
    if (kRoutes[i].json) number(out, "json", counts[0], !kRoutes[i].stream);
    if (kRoutes[i].stream) number(out, "stream", counts[1], true);
    out += '}';
  }
  out += "},";
  key(out, "tokens_kept_local");
  out += '{';
  number(out, "input_tokens", s.kept_local_input_tokens);
  number(out, "output_tokens", s.kept_local_output_tokens);
  number(out, "total_tokens", saturating_add(s.kept_local_input_tokens, s.kept_local_output_tokens), true);
  out += "},";
  key(out, "tool_execution_enabled");
  out += config.tool_execution.enabled ? "true," : "false,";
  key(out, "upstream");
  string_value(out, config.server.upstream_url);
  out += '}';
  return out;
}

// A list holding just the configured local model, built without asking any server. The model name
// is escaped, as it comes from the configuration.
std::string models_json(const Config& config) {
  std::string out = R"({"data":[{"created":1700000000,"id":)";
  string_value(out, config.llm.model);
  out += R"(,"object":"model","owned_by":"brenvik"}],"object":"list"})";
  return out;
}

// Gives nullopt when the upstream's text is not JSON, is not an object or has no data array,
// leaving the caller to choose another answer. Otherwise the list is written anew, keeping its
// other members, though spacing may differ from what was received.
std::optional<std::string> merged_models_json(const Config& config, std::string_view upstream) {
  boost::system::error_code ec;
  // With an error code passed in, malformed text is reported through ec instead of as an
  // exception.
  boost::json::value list = boost::json::parse(boost::json::string_view(upstream.data(), upstream.size()), ec);
  if (ec || !list.is_object()) return std::nullopt;
  boost::json::value* data = list.as_object().if_contains("data");
  if (!data || !data->is_array()) return std::nullopt;
  boost::json::array& entries = data->as_array();
  for (const boost::json::value& entry : entries) {
    // An entry that is not an object cannot match, but it stays in the list that goes out.
    if (!entry.is_object()) continue;
    const boost::json::value* id = entry.as_object().if_contains("id");
    // The upstream's own entry wins when it already lists the local model's name, so the merge
    // never adds a second entry with that id.
    if (id && id->is_string() && id->as_string() == config.llm.model) return boost::json::serialize(list);
  }
  boost::json::object local;
  local["created"] = 1700000000;
  local["id"] = config.llm.model;
  local["object"] = "model";
  local["owned_by"] = "brenvik";
  // entries refers into list, so the addition is part of what is serialized next.
  entries.emplace_back(std::move(local));
  return boost::json::serialize(list);
}

// A null pointer leaves local_llm out altogether, whereas a peer not called yet appears with
// answered as null. The status text is fixed and does not depend on the peer's outcome.
std::string health_json(const PeerCall* local) {
  // The version macro is joined to the literals around it at compile time, so it must be a string
  // literal, and one that needs no JSON escaping.
  std::string out = R"({"service":"brenvik","status":"healthy","version":")" BRENVIK_VERSION R"(")";
  if (local != nullptr) {
    out += R"(,"local_llm":)";
    peer(out, *local);
  }
  out += '}';
  return out;
}

}  // namespace brenvik

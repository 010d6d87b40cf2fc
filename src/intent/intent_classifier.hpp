#pragma once
// Classification by the local model (its reply parser and prompt) and the
// routing decision that turns a classification into a route.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/result.hpp"
#include "llm/model_client.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace brenvik {

// Sent to the local model ahead of the user's request. Sixteen lines joined
// by "\n", none after the last; 872 characters.
inline constexpr std::string_view kClassifierPrompt =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

// The system instruction that goes with the prompt.
inline constexpr std::string_view kClassifierSystemPrompt =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

// Which routing rule decided; each has its own log line.
enum class RoutingRule {
  ExplicitLocal,                 // listed in routing.local-only-intents
  ExplicitRemote,                // listed in routing.remote-only-intents
  ConfidentLocal,                // SHELL, META at or above the threshold
  ConfidentLocalThenRemote,      // SIMPLE_CODE, DEBUG, REVIEW, VISION
  ConfidentRemote,               // ARCHITECTURE, EXPLORATION
  UncertainFallbackRemote,       // UNKNOWN, fallback to remote on
  UncertainLocalThenRemote,      // UNKNOWN, fallback to remote off
  LowConfidenceRemote,           // below the threshold, fallback to remote on
  LowConfidenceLocalThenRemote,  // below the threshold, fallback to remote off
};

struct RoutingDecision {
  Route route;
  RoutingRule rule;
  bool operator==(const RoutingDecision&) const = default;
};

// The routing rules, tried in order; never gives the cached route.
RoutingDecision decide_route(const RoutingConfig& routing,
                             const IntentClassification& classification) noexcept;

// The DEBUG line that the decision writes, e.g. "Routing: SHELL -> LOCAL_ONLY (explicit)".
std::string routing_log_line(const RoutingDecision& decision,
                             const IntentClassification& classification);

// A confidence as the low-confidence lines write it: the shortest decimal text
// that reads back to the same float, no exponent, whole numbers without a
// decimal point (0.3 -> "0.3", 1.0 -> "1").
std::string format_confidence(float confidence);

// The text within a model reply that is to be read as JSON: the body of a
// fenced json block, else the outermost {...}, else the outermost [...], else
// the whole reply with white space trimmed. A view into `reply`.
std::string_view extract_json_candidate(std::string_view reply) noexcept;

class IntentClassifier {
 public:
  // Routing only: classify() fails with an Llm error, as if the model were
  // unreachable.
  explicit IntentClassifier(RoutingConfig routing) : routing_(std::move(routing)) {}
  IntentClassifier(std::shared_ptr<const ModelClient> llm, RoutingConfig routing)
      : routing_(std::move(routing)), llm_(std::move(llm)) {}

  // Asks the local model to classify the last user message: one request
  // carrying kClassifierSystemPrompt and the user text
  // "{kClassifierPrompt}\n\nUser request:\n{text}". Without a user message,
  // or with an empty one, the model is not asked: UNKNOWN, 0.0, "No user
  // message found". A failed call comes back unchanged. `messages` must
  // outlive the returned awaitable.
  // `call`, when given, tells whether the model was asked and the usage its
  // answer reported.
  boost::asio::awaitable<Result<IntentClassification, Error>> classify(
      const std::vector<ChatMessage>& messages, ClassificationCall* call = nullptr) const;

  // The user text of the classification request for a message's text.
  static std::string classification_prompt(std::string_view user_text);

  // Reads the local model's classification reply. Fails only when no JSON
  // value can be read from it; a value of the wrong shape gives defaults
  // (UNKNOWN, 0.0, "No reasoning provided").
  static Result<IntentClassification, Error> parse_classification_response(std::string_view text);

  // Decides the route and writes one DEBUG line (target brenvik::intent).
  Route make_routing_decision(const IntentClassification& classification) const;

  const RoutingConfig& routing() const noexcept { return routing_; }

 private:
  RoutingConfig routing_;
  // Only classify() uses it.
  std::shared_ptr<const ModelClient> llm_;
};

}  // namespace brenvik

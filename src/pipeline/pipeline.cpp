/*
 * Runs one request through its stages in a fixed order: the classification picks the route, and
 * the route decides whether local commands are proposed or the messages are compressed. Images are
 * processed whatever the route, and everything is gathered into one PipelineResult. The stage
 * objects are built once from the configuration and used through const methods, so what belongs to
 * a single request lives in the coroutine frame of process.
 */
#include "pipeline/pipeline.hpp"

#include <chrono>
#include <utility>

#include "intent/fast_classifier.hpp"
#include "log/clip.hpp"
#include "log/compiled.hpp"
#include "log/log.hpp"

namespace brenvik {

// Members initialize in declaration order, so config_ must stay declared first: the stages read
// their sections from it, since the parameter has already been moved from.
Pipeline::Pipeline(Config config, std::shared_ptr<const ModelClient> model)
    : config_(std::move(config)),
      classifier_(std::move(model), config_.routing),
      image_processor_(config_.image_pipeline),
      tool_selector_(config_.tool_execution),
      compressor_(config_.text_compression) {}

std::shared_ptr<const Pipeline> Pipeline::with_model(Config config,
                                                     std::shared_ptr<const ModelClient> model) {
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<const Pipeline>(new Pipeline(std::move(config), std::move(model)));
}

boost::asio::awaitable<IntentClassification> Pipeline::classify_intent(
    const std::vector<ChatMessage>& messages, ClassificationCall* call) const {
  Result<IntentClassification, Error> classified = co_await classifier_.classify(messages, call);
  if (classified) co_return std::move(classified).value();
  log::warn(log::target::pipeline, "LLM classification failed: {}, falling back to fast classifier",
            log::clip(classified.error().display()));
  co_return FastClassifier::classify_fast(messages);
}

Result<std::vector<ChatMessage>, Error> Pipeline::compress_context(
    std::vector<ChatMessage> messages) const {
  return compressor_.compress_context(std::move(messages));
}

std::vector<ImageProcessingResult> Pipeline::process_images(
    const std::vector<ImageInput>& images) const {
  return image_processor_.process_images(images);
}

boost::asio::awaitable<Result<PipelineResult, Error>> Pipeline::process(
    ProcessRequest request) const {
  const auto start = std::chrono::steady_clock::now();

  log::info(log::target::pipeline, "Stage 1: Intent Classification");
  ClassificationCall call;
  // Classification and command selection both read request.messages, so they must come before
  // either branch below moves the messages out.
  IntentClassification classification = co_await classify_intent(request.messages, &call);
  const Route route = classifier_.make_routing_decision(classification);

  std::vector<LocalCommand> local_commands;
  if (route == Route::local_only) {
    local_commands = tool_selector_.select(classification, request.messages);
  }

  std::vector<ChatMessage> messages;
  if (route == Route::local_then_remote || route == Route::remote_only) {
    log::info(log::target::pipeline, "Stage 2-4: Context Compression & Prompt Engineering");
    // The request is consumed: its messages are compressed where they are.
    Result<std::vector<ChatMessage>, Error> compressed = compress_context(std::move(request.messages));
    // A compression failure ends the request here: no images are processed, and the classification
    // and its call record are dropped with the frame.
    if (!compressed) co_return fail(std::move(compressed).error());
    messages = std::move(compressed).value();
  } else {
    // The request is consumed, so its messages move instead of being copied.
    messages = std::move(request.messages);
  }

  std::vector<ImageProcessingResult> image_results;
  // Only the messages member has been moved out of the request by now, so the images are still
  // intact.
  if (config_.image_pipeline.enabled && !request.images.empty()) {
    log::info(log::target::pipeline, "Stage 5-8: Image Processing ({} images)",
              request.images.size());
    image_results = process_images(request.images);
  }

  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count();
  // Logged before the result is built, because the classification is moved into it.
  log::info(log::target::pipeline, FMT_COMPILE("Pipeline completed in {}ms, intent={}, route={}"), elapsed_ms,
            classification.intent, route);

  PipelineResult result = PipelineResult::make(std::move(classification), route, std::move(messages),
                                               std::move(image_results), std::move(local_commands));
  result.classification_call = std::move(call);
  co_return result;
}

}  // namespace brenvik

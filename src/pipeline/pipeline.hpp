#pragma once
// The preprocessing pipeline of the full (non-streaming) path: classify with
// the local model (keyword fallback), decide the route, pre-select local
// commands or compress the context, filter images. It sends nothing onward;
// the caller builds the outbound request from the PipelineResult.
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/result.hpp"
#include "intent/intent_classifier.hpp"
#include "llm/model_client.hpp"
#include "pipeline/context_compressor.hpp"
#include "pipeline/image_processor.hpp"
#include "pipeline/tool_pre_selector.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace brenvik {

class Pipeline {
 public:
  // The pipeline on its configuration, asking `model` (the composition root
  // builds the real client; tests script one).
  static std::shared_ptr<const Pipeline> with_model(Config config,
                                                    std::shared_ptr<const ModelClient> model);

  // Consumes the request. Never fails in practice (compression is the only
  // fallible step); a failing classification falls back to the keyword
  // classifier. The pipeline must outlive the returned awaitable.
  // Pass a named request: GCC 12 destroys a braced temporary twice when it
  // is an argument inside a co_await expression (`co_await p.process({...})`).
  boost::asio::awaitable<Result<PipelineResult, Error>> process(ProcessRequest request) const;

  // The model's classification of the last user message, or the keyword
  // classification when the model call or its reply fails (one WARN line).
  // `messages` must outlive the returned awaitable.
  // `call`, when given, is set as IntentClassifier::classify sets it.
  boost::asio::awaitable<IntentClassification> classify_intent(
      const std::vector<ChatMessage>& messages, ClassificationCall* call = nullptr) const;

  Result<std::vector<ChatMessage>, Error> compress_context(std::vector<ChatMessage> messages) const;
  std::vector<ImageProcessingResult> process_images(const std::vector<ImageInput>& images) const;

  const Config& config() const noexcept { return config_; }

 private:
  Pipeline(Config config, std::shared_ptr<const ModelClient> model);

  Config config_;
  IntentClassifier classifier_;
  ImageProcessor image_processor_;
  ToolPreSelector tool_selector_;
  ContextCompressor compressor_;
};

}  // namespace brenvik

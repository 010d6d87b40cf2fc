#pragma once
// The whole configuration: eight sections, every key with its default.
// Read once at start-up and never changed afterwards.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "error/result.hpp"

namespace brenvik {

inline constexpr const char* kDefaultUpstreamUrl = "https://api.openai.com/v1";
inline constexpr const char* kDefaultLlmEndpoint = "http://127.0.0.1:8081/v1/chat/completions";

struct ServerConfig {
  std::string bind = "127.0.0.1:8080";
  std::string upstream_url = kDefaultUpstreamUrl;
  std::uint64_t upstream_timeout_secs = 120;
  // Largest non-streaming reply body read from either outside server; 0
  // reads any size.
  std::uint64_t max_reply_bytes = 64 * 1024 * 1024;
  bool sanitize_tools = false;
  // How long requests in flight may take to finish after SIGTERM or SIGINT.
  std::uint64_t shutdown_grace_secs = 30;
  // Largest request body relayed to the upstream on the passthrough routes.
  std::uint64_t max_passthrough_body_bytes = 536870912;
  // Longest time from a request's first byte to the end of its head; 0
  // waits for ever. A connection idle between requests is not timed.
  std::uint64_t request_header_timeout_secs = 30;
  // Longest wait for the next byte of a request body; 0 waits for ever.
  std::uint64_t request_body_timeout_secs = 60;
  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = kDefaultLlmEndpoint;
  std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  std::uint64_t max_context = 8192;
  // `max-context: auto`: the local server is asked the context it was
  // started with; `max_context` holds until it answers.
  bool max_context_auto = false;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  // Whether the local model calls tools: while false, a request that offers
  // tools or carries tool calls or results goes local only when the client
  // or the user asked for it.
  bool supports_tools = false;
  // The answer room the local budget keeps for a request that names no
  // max_tokens (nor max_completion_tokens), in tokens.
  std::uint64_t default_answer_tokens = 512;
  // The most tokens the local model may spend answering the proxy's own
  // classification question (its answer is a short JSON object); 0 sets no
  // bound.
  std::uint64_t classifier_max_tokens = 128;
  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents{"SHELL", "META"};
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  // When the local side, chosen by the proxy to save cost, fails or cannot
  // take the conversation, the upstream answers instead.
  bool fallback_to_remote = true;
  // Who answers a request the classification routes local then remote:
  // "remote" (the upstream) or "local-first" (the local model, the upstream
  // when the local side fails or its reply is unusable).
  std::string local_then_remote = "remote";
  bool local_first() const noexcept { return local_then_remote == "local-first"; }
  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = "tesseract";
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  std::vector<std::string> ignored_directories{"assets", "icons", "images", "img", "static", "public"};
  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands{"ls",  "find", "grep",   "wc",    "cat", "head",
                                            "tail", "git", "dotnet", "cargo", "npm"};
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  // Empty when the section is given without this key; the section default
  // (the section missing altogether) holds "rm". See section_default().
  std::vector<std::string> require_confirmation_for;
  bool operator==(const ToolExecutionConfig&) const = default;

  // The value a missing `tool-execution` section takes.
  static ToolExecutionConfig section_default() {
    ToolExecutionConfig c;
    c.require_confirmation_for = {"rm"};
    return c;
  }
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = ".cache/brenvik";
  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";
  std::optional<std::string> file;
  bool include_request_id = true;
  bool operator==(const LoggingConfig&) const = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
  CacheConfig cache;
  LoggingConfig logging;
  bool operator==(const Config&) const = default;

  // Finds the configuration file (the given path, then config/default.yaml,
  // then the per-user file), reads and validates it.
  static Result<Config, ConfigError> load(const std::filesystem::path& path);
  // Reads, parses and validates one named file.
  static Result<Config, ConfigError> load_from_file(const std::filesystem::path& path);
  // Parses YAML text into a Config (defaults for everything missing), no
  // validation. A null stands for an empty mapping wherever a mapping belongs:
  // an empty document gives Config{}, and `section:` with no value is a
  // present section with its key defaults (so `tool-execution:` alone leaves
  // require_confirmation_for empty).
  static Result<Config, ConfigError> from_yaml(std::string_view text);
  // Every key with its value, as YAML that from_yaml() reads back to an
  // equal configuration.
  std::string to_yaml() const;
  // The five validation rules, in order; the first broken one is returned.
  static std::optional<ConfigError> validate(const Config& config);
};

}  // namespace brenvik

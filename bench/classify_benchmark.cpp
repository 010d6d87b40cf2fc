// Keyword classification and the local budget on the request path.
//
// Each measured operation has references beside it, measured in the same
// run, to read the figures as ratios: a plain ASCII lower-casing copy of the
// same message (the least any classifier must do), one search per keyword
// over it (the straightforward way to try the groups in order), and a plain
// copy of the message list (the least any budget cut must do).
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "intent/fast_classifier.hpp"
#include "pipeline/local_route.hpp"
#include "types/text_case.hpp"

namespace brenvik {
namespace {

// Words that hold none of the classifier's keywords, so every keyword is
// searched for over the whole text (the slowest case).
const char* const kAsciiWords[] = {
    "Alpha",  "beta",    "GAMMA", "delta", "Epsilon", "zeta",    "eta", "Theta", "iota", "kappa",
    "lambda", "Omicron", "rho",   "sigma", "tau",     "Upsilon", "phi", "chi",   "psi",  "omega"};
const char* const kOtherWords[] = {"Ärger", "Straße", "ΚΑΛΗΜΕΡΑ", "Öl", "naïve", "日本語", "ΟΔΟΣ"};

// About `size` bytes of words; every `other_every`-th word non-ASCII (0: none).
std::string make_text(std::size_t size, int other_every) {
  std::string text;
  for (std::size_t k = 0; text.size() < size; ++k) {
    if (other_every > 0 && k % other_every == 0) {
      text += kOtherWords[k % std::size(kOtherWords)];
    } else {
      text += kAsciiWords[k % std::size(kAsciiWords)];
    }
    text += (k % 13 == 12) ? '\n' : ' ';
  }
  return text;
}

std::vector<ChatMessage> conversation(std::string last_user_text) {
  return {
      ChatMessage{MessageRole::System, "You are a helpful coding assistant.", {}, {}, {}},
      ChatMessage{MessageRole::User, "list the files", {}, {}, {}},
      ChatMessage{MessageRole::Assistant, "a.txt b.txt", {}, {}, {}},
      ChatMessage{MessageRole::User, std::move(last_user_text), {}, {}, {}},
  };
}

void classify(benchmark::State& state, const std::string& text) {
  const std::vector<ChatMessage> messages = conversation(text);
  if (FastClassifier::classify_fast(messages).intent != Intent::UNKNOWN) {
    state.SkipWithError("benchmark text holds a keyword");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(FastClassifier::classify_fast(messages));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ClassifyFast_Short(benchmark::State& state) {
  classify(state, "Could you tell me what this function returns for empty input?");
}
BENCHMARK(BM_ClassifyFast_Short);

void BM_ClassifyFast_50KB_Ascii(benchmark::State& state) {
  classify(state, make_text(50 * 1024, 0));
}
BENCHMARK(BM_ClassifyFast_50KB_Ascii);

// One non-ASCII word in twenty: the ICU calls cover those words only.
void BM_ClassifyFast_50KB_SomeNonAscii(benchmark::State& state) {
  classify(state, make_text(50 * 1024, 20));
}
BENCHMARK(BM_ClassifyFast_50KB_SomeNonAscii);

// Every word non-ASCII: the whole text goes through ICU.
void BM_ClassifyFast_50KB_AllNonAscii(benchmark::State& state) {
  classify(state, make_text(50 * 1024, 1));
}
BENCHMARK(BM_ClassifyFast_50KB_AllNonAscii);

void BM_Reference_AsciiLowerCopy_50KB(benchmark::State& state) {
  const std::string text = make_text(50 * 1024, 0);
  for (auto _ : state) {
    std::string copy(text.size(), '\0');
    std::transform(text.begin(), text.end(), copy.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Reference_AsciiLowerCopy_50KB);

// What trying the groups in order with one search per keyword costs on the
// same text, already lower-cased.
void BM_Reference_SearchPerKeyword_50KB(benchmark::State& state) {
  const std::string text = to_lower(make_text(50 * 1024, 0));
  for (auto _ : state) {
    bool found = false;
    for (const KeywordGroup& group : FastClassifier::keyword_groups()) {
      for (std::string_view keyword : group.keywords) {
        found = found || std::string_view(text).find(keyword) != std::string_view::npos;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Reference_SearchPerKeyword_50KB);

void BM_ToLower_50KB_Ascii(benchmark::State& state) {
  const std::string text = make_text(50 * 1024, 0);
  for (auto _ : state) benchmark::DoNotOptimize(to_lower(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToLower_50KB_Ascii);

void BM_ToLower_50KB_AllNonAscii(benchmark::State& state) {
  const std::string text = make_text(50 * 1024, 1);
  for (auto _ : state) benchmark::DoNotOptimize(to_lower(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToLower_50KB_AllNonAscii);

// 200 messages of about 400 bytes each against the default budget (6144
// tokens): roughly the newest 40 are kept.
std::vector<ChatMessage> long_conversation() {
  std::vector<ChatMessage> messages;
  messages.push_back(ChatMessage{MessageRole::System, make_text(2000, 0), {}, {}, {}});
  for (int k = 0; k < 199; ++k) {
    const MessageRole role = k % 2 == 0 ? MessageRole::User : MessageRole::Assistant;
    messages.push_back(ChatMessage{role, make_text(300 + (k * 37) % 200, 0), {}, {}, {}});
  }
  return messages;
}

void BM_TruncateForLocal_200(benchmark::State& state) {
  const std::vector<ChatMessage> messages = long_conversation();
  const std::uint64_t budget = local_token_budget(8192);
  std::size_t kept = 0;
  for (auto _ : state) {
    const std::vector<ChatMessage> cut = truncate_for_local(messages, budget);
    kept = cut.size();
    benchmark::DoNotOptimize(cut);
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_TruncateForLocal_200);

void BM_Reference_CopyMessages_200(benchmark::State& state) {
  const std::vector<ChatMessage> messages = long_conversation();
  for (auto _ : state) {
    std::vector<ChatMessage> copy = messages;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Reference_CopyMessages_200);

}  // namespace
}  // namespace brenvik

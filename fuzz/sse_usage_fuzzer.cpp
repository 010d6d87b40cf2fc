// The stream line scanner and the usage reader on any bytes: the usage
// counts found do not depend on how the stream is cut into chunks, and the
// usage event filter passes the same bytes however it is fed, with or
// without the scanner's verdicts on the lines it read; the API usage of a
// whole text is the same by either parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/stream_tap.hpp"
#include "server/usage_scan.hpp"

namespace {

using brenvik::TokenUsage;

std::vector<TokenUsage> scan_in_pieces(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  brenvik::SseLineScanner scanner;
  std::vector<TokenUsage> found;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    for (const TokenUsage& u : scanner.feed(bytes.substr(at, cut - at))) found.push_back(u);
    at = cut;
  }
  for (const TokenUsage& u : scanner.feed(bytes.substr(at))) found.push_back(u);
  return found;
}

std::string filter_in_pieces(std::string_view bytes, const std::vector<std::size_t>& cuts, bool scanned) {
  brenvik::UsageEventFilter filter;
  brenvik::SseLineScanner scanner;
  std::string out;
  std::size_t at = 0;
  auto pass = [&](std::string_view piece) {
    std::string p(piece);
    if (scanned) {
      scanner.feed(p);
      filter.pass(p, scanner.verdicts());
    } else {
      filter.pass(p);
    }
    out += p;
  };
  for (std::size_t cut : cuts) {
    pass(bytes.substr(at, cut - at));
    at = cut;
  }
  pass(bytes.substr(at));
  out += filter.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first bytes choose the cut points; the rest is the stream.
  if (size < 4) return 0;
  const std::size_t seeds = data[0] % 8;
  if (size < 1 + seeds) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1 + seeds), size - 1 - seeds);
  std::vector<std::size_t> cuts;
  std::size_t last = 0;
  for (std::size_t i = 0; i < seeds && !bytes.empty(); ++i) {
    const std::size_t cut = last + data[1 + i] % (bytes.size() - last + 1);
    cuts.push_back(cut);
    last = cut;
  }
  const auto whole = scan_in_pieces(bytes, {});
  if (scan_in_pieces(bytes, cuts) != whole) std::abort();
  // One byte at a time, for short inputs.
  if (bytes.size() <= 512) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
    if (scan_in_pieces(bytes, every) != whole) std::abort();
  }
  const std::string filtered = filter_in_pieces(bytes, {}, false);
  if (filter_in_pieces(bytes, cuts, false) != filtered) std::abort();
  if (filter_in_pieces(bytes, cuts, true) != filtered) std::abort();
  (void)brenvik::scan_usage(bytes);
  // The API usage of a whole text (the push parser first) is what Boost.JSON's
  // parser reads from it.
  brenvik::ApiUsageReader reader;
  reader.feed(bytes);
  if (brenvik::scan_api_usage(bytes) != reader.finish()) std::abort();
  return 0;
}

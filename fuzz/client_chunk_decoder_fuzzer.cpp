// The outbound client's chunked body decoder against Beast's own parser:
// after a fixed chunked reply head, the same body bytes, arriving in the
// same pieces, must get the same verdict from both (accepted, refused with
// the same code, or cut short), the same decoded bytes, the same count of
// bytes consumed and the same answer on the connection's reuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "net/client_chunk_decoder.hpp"
#include "net/client_reply_parser.hpp"

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using brenvik::net::client::ChunkDecoder;
using brenvik::net::client::ResponseParser;

// HTTP/1.1 and 1.0, with and without a Connection field, so that trailer
// Connection tokens meet each verdict of the head.
constexpr std::string_view kHeads[] = {
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
    "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
    "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
    "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n",
};

struct Outcome {
  std::string data;
  std::size_t used = 0;
  bool done = false;
  bool keep_alive = false;
  error_code ec;  // partial_message: the end of stream came first

  bool operator==(const Outcome&) const = default;
};

// Runs `feed` as the connection does: the pieces arrive one after the
// other, the bytes not used are offered again in front of the next, and the
// end of stream follows the last.
template <class Feed, class Done>
void run(std::string_view body, const std::vector<std::size_t>& cuts, Outcome& out, Feed feed, Done done) {
  std::string held;
  std::size_t at = 0;
  auto arrive = [&](std::size_t to) {
    held.append(body.substr(at, to - at));
    at = to;
    if (held.empty() || done() || out.ec) return;
    error_code ec;
    const std::size_t used = feed(held, ec);
    out.used += used;
    held.erase(0, used);
    if (ec && ec != http::error::need_more) out.ec = ec;
  };
  for (std::size_t cut : cuts) arrive(cut);
  arrive(body.size());
  out.done = done();
}

Outcome by_beast(std::string_view head, std::string_view body, const std::vector<std::size_t>& cuts) {
  Outcome out;
  ResponseParser parser;
  error_code ec;
  if (parser.put(boost::asio::buffer(head.data(), head.size()), ec) != head.size() || !parser.is_header_done() ||
      !parser.chunked()) {
    std::abort();
  }
  parser.eager(true);
  parser.sink = &out.data;
  run(
      body, cuts, out,
      [&](std::string_view bytes, error_code& ec) {
        return parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
      },
      [&] { return parser.is_done(); });
  if (!out.done && !out.ec) parser.put_eof(out.ec);
  if (out.done) out.keep_alive = parser.keep_alive();
  return out;
}

Outcome by_decoder(std::string_view head, std::string_view body, const std::vector<std::size_t>& cuts) {
  Outcome out;
  ResponseParser parser;
  error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  ChunkDecoder decoder;
  run(
      body, cuts, out, [&](std::string_view bytes, error_code& ec) { return decoder.decode(bytes, out.data, ec); },
      [&] { return decoder.done(); });
  if (!out.done && !out.ec) out.ec = http::error::partial_message;
  if (out.done) out.keep_alive = decoder.keep_alive(parser.keep_alive(), parser.http11);
  return out;
}

void compare(std::string_view head, std::string_view body, const std::vector<std::size_t>& cuts) {
  if (!(by_beast(head, body, cuts) == by_decoder(head, body, cuts))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the head and the number of cuts, the next ones
  // where the cuts fall; the rest is the body.
  if (size < 1) return 0;
  const std::string_view head = kHeads[data[0] % 4];
  const std::size_t seeds = (data[0] / 4) % 4;
  if (size < 1 + seeds) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1 + seeds), size - 1 - seeds);
  std::vector<std::size_t> cuts;
  std::size_t last = 0;
  for (std::size_t i = 0; i < seeds; ++i) {
    const std::size_t cut = last + data[1 + i] % (body.size() - last + 1);
    cuts.push_back(cut);
    last = cut;
  }
  compare(head, body, cuts);
  // One byte at a time, for short inputs.
  if (body.size() <= 256) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
    compare(head, body, every);
  }
  return 0;
}

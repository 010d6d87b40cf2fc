// The outbound client's reply reader (a plain head read without Beast, any
// other by Beast; the body framed by the head) against Beast's parser
// alone: the same bytes from the server, arriving in the same pieces and
// read as the connection reads them (interim 1xx replies skipped, the body
// read once the head is whole, the end of stream after the last piece),
// must get the same verdict from both (accepted, refused with the same
// code, or cut short), the same status, reason and fields, the same body
// bytes, the same bytes consumed and the same answer on the connection's
// reuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "net/client_reply_parser.hpp"

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using brenvik::net::ClientHeaders;
using brenvik::net::client::ReplyReader;
using brenvik::net::client::ResponseParser;

enum class Phase { head, body, done, failed };

struct Outcome {
  std::vector<unsigned> interim;  // the 1xx replies skipped
  unsigned status = 0;
  bool http11 = false;
  std::string reason;
  ClientHeaders headers;
  std::string body;
  Phase phase = Phase::head;
  error_code ec;             // the refusal, or partial_message when the stream ended first
  bool nothing = false;      // the stream ended before any byte of a head
  std::size_t consumed = 0;  // once the reply is whole
  bool keep_alive = false;
  bool need_eof = false;

  bool operator==(const Outcome&) const = default;
};

// What either side must do; `Side` adapts a reader to it.
template <class Side>
Outcome run(std::string_view stream, const std::vector<std::size_t>& cuts, Side& side) {
  Outcome out;
  std::string held;
  std::size_t at = 0;
  std::size_t consumed = 0;
  auto use = [&](std::size_t n) {
    held.erase(0, n);
    consumed += n;
  };
  auto process = [&] {
    while (!held.empty()) {
      error_code ec;
      if (out.phase == Phase::head) {
        use(side.read_head(held, ec));
        if (ec == http::error::need_more) return;
        if (ec) {
          out.ec = ec;
          out.phase = Phase::failed;
          return;
        }
        const unsigned status = side.status();
        if (status >= 100 && status < 200 && status != 101) {
          out.interim.push_back(status);
          side.start();
          continue;
        }
        side.take_head(out);
        out.phase = side.body_done() ? Phase::done : Phase::body;
        if (out.phase == Phase::done) return;
      } else if (out.phase == Phase::body) {
        use(side.read_body(held, out.body, ec));
        if (ec && ec != http::error::need_more) {
          out.ec = ec;
          out.phase = Phase::failed;
          return;
        }
        if (side.body_done()) out.phase = Phase::done;
        return;
      } else {
        return;
      }
    }
  };
  auto arrive = [&](std::size_t to) {
    held.append(stream.substr(at, to - at));
    at = to;
    process();
  };
  side.start();
  for (std::size_t cut : cuts) arrive(cut);
  arrive(stream.size());
  // The end of stream.
  if (out.phase == Phase::head) {
    if (side.got_some()) {
      out.ec = side.head_cut_short(held);
    } else {
      out.nothing = true;
    }
    out.phase = Phase::failed;
  } else if (out.phase == Phase::body) {
    out.ec = side.body_cut_short();
    out.phase = out.ec ? Phase::failed : Phase::done;
  }
  if (out.phase == Phase::done) {
    out.keep_alive = side.keep_alive();
    out.need_eof = side.need_eof();
  }
  // After a failure the connection closes: how much of the bytes either
  // side had used before it gave up does not matter.
  if (out.phase == Phase::done) out.consumed = consumed;
  return out;
}

struct ByReader {
  bool head_request;
  ReplyReader reader;

  void start() { reader.start(head_request); }
  std::size_t read_head(std::string_view bytes, error_code& ec) { return reader.read_head(bytes, ec); }
  unsigned status() const { return reader.status; }
  void take_head(Outcome& out) {
    out.status = reader.status;
    out.http11 = reader.http11;
    out.reason = reader.reason;
    out.headers.clear();
    for (const auto& [name, value] : reader.headers) out.headers.emplace_back(name, value);
  }
  bool got_some() const { return reader.got_some(); }
  error_code head_cut_short(std::string_view held) { return reader.head_cut_short(held); }
  bool body_done() const { return reader.body_done(); }
  std::size_t read_body(std::string_view bytes, std::string& body, error_code& ec) {
    return reader.read_body(bytes, body, ec);
  }
  error_code body_cut_short() { return reader.body_cut_short(); }
  bool keep_alive() const { return reader.keep_alive(); }
  bool need_eof() const { return reader.need_eof(); }
};

struct ByBeast {
  bool head_request;
  std::optional<ResponseParser> parser;

  void start() {
    parser.emplace();
    parser->skip(head_request);
  }
  std::size_t read_head(std::string_view bytes, error_code& ec) {
    const std::size_t used = parser->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (parser->is_header_done()) ec = {};
    return used;
  }
  unsigned status() const { return parser->status; }
  void take_head(Outcome& out) {
    out.status = parser->status;
    out.http11 = parser->http11;
    out.reason = parser->reason;
    out.headers = parser->headers;
  }
  bool got_some() const { return parser->got_some(); }
  error_code head_cut_short(std::string_view) { return http::error::partial_message; }
  bool body_done() const { return parser->is_done(); }
  std::size_t read_body(std::string_view bytes, std::string& body, error_code& ec) {
    parser->eager(true);
    parser->sink = &body;
    const std::size_t used = parser->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    parser->sink = nullptr;
    return used;
  }
  error_code body_cut_short() {
    error_code ec;
    parser->put_eof(ec);
    return ec;
  }
  bool keep_alive() const { return parser->keep_alive(); }
  bool need_eof() const { return parser->need_eof(); }
};

void compare(std::string_view stream, bool head_request, const std::vector<std::size_t>& cuts) {
  ByReader reader{head_request, {}};
  ByBeast beast{head_request, {}};
  if (!(run(stream, cuts, reader) == run(stream, cuts, beast))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte: whether the request was HEAD (bit 0) and the number of
  // cuts (bits 1-3), whose places the next bytes choose, two each; the rest
  // is what the server sends.
  if (size < 1) return 0;
  const bool head_request = data[0] & 1;
  const std::size_t count = (data[0] >> 1) & 7;
  if (size < 1 + 2 * count) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1 + 2 * count), size - 1 - 2 * count);
  std::vector<std::size_t> cuts;
  std::size_t last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t pick = data[1 + 2 * i] | (std::size_t{data[2 + 2 * i]} << 8);
    const std::size_t cut = last + pick % (stream.size() - last + 1);
    cuts.push_back(cut);
    last = cut;
  }
  compare(stream, head_request, cuts);
  // One byte at a time, for short inputs.
  if (stream.size() <= 512) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
    compare(stream, head_request, every);
  }
  return 0;
}

// The front's request parser, plain heads read without Beast, against the
// same parser with every head left to Beast: the same bytes arrive in the
// same pieces, read as the session reads them (one parser per request, a
// step's bytes handed over whole, the socket read only when the parser
// needs more), and each side writes down all it saw. The two records must
// be the same: every put's bytes used and error, the verdict at the end of
// the input, each head's method, target, version, fields in order,
// keep-alive and content length, and each body's bytes.
//
// The input: one byte of options, two of the first piece's size (big end
// first; the rest of the input if larger), one of the size of each later
// piece, then the bytes the client sends.
//   options bit 0  a body of known length kept whole (else read in steps)
//           bits 1-2  the size of a step: 1, 7, 64 or 16384 bytes
//           bit 3  the parser eager for the body with the head
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "net/request_parser.hpp"

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using brenvik::net::HeadRoom;
using brenvik::net::RequestParser;

constexpr int kMaxRequests = 8;
constexpr std::size_t kSteps[] = {1, 7, 64, 16384};

struct Options {
  bool whole = false;
  std::size_t step = 1;
  bool eager = false;
  std::size_t first = 0;
  std::size_t later = 1;
};

std::string shown(const error_code& ec) {
  if (!ec) return "ok";
  return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

// The client's bytes as they arrive, and those held but not yet used.
class Connection {
 public:
  Connection(std::string_view input, const Options& options) : input_(input), options_(options) {}

  // As the session's read_some_parsed, each put written down.
  error_code read_some(RequestParser& parser, std::string& record) {
    error_code ec;
    bool held = !held_.empty();
    for (;;) {
      if (held) {
        const std::size_t used = parser.put(boost::asio::buffer(held_.data(), held_.size()), ec);
        record += "put " + std::to_string(held_.size()) + " used " + std::to_string(used) + " " + shown(ec) + "\n";
        held_.erase(0, used);
        if (ec != http::error::need_more) return ec;
      }
      if (input_.empty()) {
        if (!parser.got_some()) return http::error::end_of_stream;
        ec = {};
        parser.put_eof(ec);
        record += "eof " + shown(ec) + "\n";
        return ec;
      }
      const std::size_t n = std::min(input_.size(), arrived_ == 0 ? options_.first : options_.later);
      held_.append(input_.substr(0, n));
      input_.remove_prefix(n);
      ++arrived_;
      held = true;
    }
  }

  bool over() const { return input_.empty() && held_.empty(); }

 private:
  std::string_view input_;
  const Options& options_;
  std::string held_;
  std::size_t arrived_ = 0;
};

// The requests on one connection as the session reads them, written down.
std::string run(std::string_view input, const Options& options, bool plain_heads, int& plain_count) {
  std::string record;
  Connection conn(input, options);
  HeadRoom room;
  for (int i = 0; i < kMaxRequests && !conn.over(); ++i) {
    RequestParser parser(room, plain_heads);
    parser.eager(options.eager);
    error_code ec;
    do {
      ec = conn.read_some(parser, record);
    } while (!ec && !parser.is_header_done());
    if (ec) {
      record += "head failed " + shown(ec) + "\n";
      return record;
    }
    if (parser.plain()) ++plain_count;
    record += "head " + std::to_string(static_cast<int>(parser.method)) + " [" + std::string(parser.method_text) +
              "] [" + std::string(parser.target) + "] " + std::to_string(parser.version) + " keep-alive " +
              std::to_string(parser.keep_alive()) + "\n";
    const auto length = parser.content_length();
    record += "length " + (length ? std::to_string(*length) : std::string("none")) + "\n";
    for (const auto& field : room.headers) {
      record += "field [" + std::string(field.name) + "] [" + std::string(field.value) + "]\n";
    }
    std::string body;
    if (!parser.is_done() && length && options.whole) {
      parser.body.whole = &body;
      while (!parser.is_done()) {
        ec = conn.read_some(parser, record);
        if (ec) break;
      }
    } else if (!parser.is_done()) {
      std::unique_ptr<char[]> step(new char[options.step]);
      while (!parser.is_done()) {
        parser.body.data = step.get();
        parser.body.size = options.step;
        ec = conn.read_some(parser, record);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) break;
        body.append(step.get(), options.step - parser.body.size);
      }
    }
    record += "body [" + body + "] " + shown(ec) + " done " + std::to_string(parser.is_done()) + "\n";
    if (ec) return record;
  }
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Options options;
  options.whole = (data[0] & 1) != 0;
  options.step = kSteps[(data[0] >> 1) & 3];
  options.eager = (data[0] & 8) != 0;
  options.first = std::max<std::size_t>(1, (std::size_t{data[1]} << 8) | data[2]);
  options.later = std::max<std::size_t>(1, data[3]);
  const std::string_view input(reinterpret_cast<const char*>(data + 4), size - 4);

  int plain = 0;
  int beast = 0;
  const std::string with_plain = run(input, options, true, plain);
  const std::string beast_only = run(input, options, false, beast);
  if (beast != 0) {
    std::fprintf(stderr, "head fuzz: a head read without Beast with plain heads off\n");
    std::abort();
  }
  if (with_plain != beast_only) {
    std::fprintf(stderr, "head fuzz: the records differ\n--- plain heads read without Beast:\n%s--- Beast alone:\n%s",
                 with_plain.c_str(), beast_only.c_str());
    std::abort();
  }
  return 0;
}

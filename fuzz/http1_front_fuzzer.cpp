// The HTTP/1.1 front on any bytes a client may send over one connection
// (see front_harness.hpp). Besides not crashing, hanging or leaking:
//  - the service is handed no more requests than the input has heads
//    (each ends with an empty line), and each is the input's next request
//    as a plain parse of the input finds it: method, target and body bytes
//    (those kept, or those read from the stream), flagged over the route's
//    limit exactly when the body is longer;
//  - what the front sends parses as a sequence of HTTP/1.x responses: one
//    per handled request, in order, with the status and body the handler
//    gave, then at most one error reply of the front's own (400 or 431),
//    and nothing after a reply that closes the connection. Only a streamed
//    reply may be cut off, and only as the last thing sent (its client
//    left while it ran).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "front_harness.hpp"

namespace {

namespace http = boost::beast::http;
using fuzz_front::fail;

// The requests in the input as a plain parse of the whole of it finds them,
// up to the first that is malformed or incomplete; the last may be one
// whose head is whole and whose body is not (a route that streams its body
// is handed such a request).
struct Sent {
  std::string method;
  std::string target;
  std::string body;
  bool complete = true;
};

std::vector<Sent> requests_in(std::string_view input) {
  std::vector<Sent> out;
  while (!input.empty()) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    auto cut_short = [&] {
      if (!parser.is_header_done()) return;
      const auto& req = parser.get();
      out.push_back({std::string(req.method_string()), std::string(req.target()), req.body(), false});
    };
    while (!parser.is_done()) {
      if (input.empty()) {
        cut_short();
        return out;
      }
      const std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec == http::error::need_more && used > 0) continue;
      if (ec || used == 0) {
        cut_short();
        return out;
      }
    }
    const auto& req = parser.get();
    out.push_back({std::string(req.method_string()), std::string(req.target()), req.body()});
  }
  return out;
}

// Each request the service was handed is the input's next one, with its
// body framed as the input frames it.
void check_requests(std::string_view input, const std::deque<fuzz_front::Call>& calls, const fuzz_front::Service& service) {
  const auto sent = requests_in(input);
  if (calls.size() > sent.size()) fail("a request handed over that the input does not hold");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    const auto& req = sent[i];
    if (call.method != req.method || call.target != req.target) fail("a request handed over out of order or garbled");
    if (call.body_streamed) {
      if (!std::string_view(req.body).starts_with(call.request_body)) fail("a streamed body with other bytes than sent");
      if (call.body_ended && (!req.complete || call.request_body.size() != req.body.size()))
        fail("a streamed body ended early");
    } else {
      if (!req.complete) fail("a request handed over before its body was whole");
      const std::size_t limit = service.body_limit(call.method, brenvik::net::target_path(call.target));
      if (call.request_body != std::string_view(req.body).substr(0, limit)) fail("a kept body with other bytes than sent");
      if (call.over_limit != (req.body.size() > limit)) fail("a body flagged over its limit wrongly");
    }
  }
}

std::size_t count_heads(std::string_view input) {
  std::size_t n = 0;
  for (std::size_t at = input.find("\r\n\r\n"); at != std::string_view::npos; at = input.find("\r\n\r\n", at + 1)) ++n;
  return n;
}

void check_replies(std::string_view sent, const std::deque<fuzz_front::Call>& calls) {
  std::size_t index = 0;
  bool closed = false;
  while (!sent.empty()) {
    if (closed) fail("bytes after a reply that closed the connection");
    if (index > calls.size()) fail("more replies than handled requests and one error");
    const fuzz_front::Call* call = index < calls.size() ? &calls[index] : nullptr;

    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    if (call && call->head) parser.skip(true);
    boost::system::error_code ec;
    // The parser waits for more than the rest of what was sent: the rest is
    // the unfinished end of the stream (a cut after a whole chunk leaves its
    // closing CRLF, which the parser reads with the next chunk's size line).
    bool held_back = false;
    while (!parser.is_done() && !sent.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(sent.data(), sent.size()), ec);
      sent.remove_prefix(used);
      if (ec == http::error::need_more) {
        if (used == 0) {
          held_back = true;
          break;
        }
        ec = {};
        continue;
      }
      if (ec) fail("a reply that does not parse as HTTP/1.x");
    }
    if (!parser.is_done() && sent.empty() && parser.is_header_done()) {
      parser.put_eof(ec);  // a body that runs to the close
    }
    if (!parser.is_done()) {
      // Cut off: only a streamed reply's body, and only at the very end.
      if ((!sent.empty() && !held_back) || !call || !call->streamed_reply || !parser.is_header_done())
        fail("a reply cut off or malformed");
      const auto& res = parser.get();
      if (res.result_int() != 200) fail("a cut-off streamed reply with another status");
      if (!std::string_view(call->body).starts_with(res.body())) fail("a cut-off streamed reply with other bytes");
      return;
    }
    const auto& res = parser.get();
    if (res.version() != 11 && res.version() != 10) fail("a reply of another HTTP version");
    if (res.result_int() == 100) continue;  // interim: the final reply follows
    if (!parser.keep_alive()) closed = true;

    if (call) {
      if (res.result_int() != call->status) fail("a reply with another status than the handler gave");
      const bool bodiless = call->head || call->status == 204 || call->status == 304;
      if (!bodiless && !call->threw && res.body() != call->body) {
        // A streamed reply to HTTP/1.0 runs to the close, so one cut off
        // looks whole: its bytes must still be the start of the stream.
        const bool to_close = !parser.chunked() && !parser.content_length() && sent.empty();
        if (!(call->streamed_reply && to_close && std::string_view(call->body).starts_with(res.body())))
          fail("a reply with another body than the handler gave");
      }
      if (bodiless && !res.body().empty()) fail("a body on a reply that has none");
      if (call->threw && !closed) fail("a failed handler's reply keeps the connection");
    } else {
      if (res.result_int() != 400 && res.result_int() != 431) fail("an error reply of an unexpected status");
      if (!closed) fail("an error reply that keeps the connection");
    }
    ++index;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The HTTP/2 preface would take the other front (the http2 target's).
  if (input.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) return -1;
  auto service = std::make_shared<fuzz_front::Service>();
  service->input_size = size;
  const auto out = fuzz_front::exchange(input, service);
  fuzz_front::trace(*service, out);
  if (service->calls.size() > count_heads(input)) fail("more requests handled than the input has heads");
  check_requests(input, service->calls, *service);
  check_replies(out.received, service->calls);
  return 0;
}

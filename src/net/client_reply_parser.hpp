#pragma once
// The outbound client's reply reader, Beast's parser behind it, and the
// texts of their errors. Only the client's own .cpp files (and the fuzzer
// that holds the reader to Beast's verdicts) include this header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "common/ascii.hpp"
#include "error/error.hpp"
#include "net/client_chunk_decoder.hpp"
#include "net/http_client.hpp"
#include "net/reply_head.hpp"

namespace brenvik::net::client {
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// A reply head may take this much; more is refused as a too-large head.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// Reads a response head into plain members and hands body bytes, decoded
// from any framing, to whatever string `sink` points at, as soon as they
// are parsed; nothing is held back to fill a buffer.
class ResponseParser final : public http::basic_parser<false> {
 public:
  ResponseParser() {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

  unsigned status = 0;
  bool http11 = false;
  std::string reason;
  ClientHeaders headers;
  std::string* sink = nullptr;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view phrase, int version, error_code&) override {
    status = static_cast<unsigned>(code);
    http11 = version >= 11;
    reason.assign(phrase.data(), phrase.size());
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    if (is_header_done()) return;  // trailer fields are not part of the head
    if (headers.empty()) headers.reserve(16);
    // Built in place and lowered there: no temporaries to move and free.
    auto& field = headers.emplace_back(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
                                       std::forward_as_tuple(value.data(), value.size()));
    for (char& c : field.first) c = ascii::lower(c);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body) {
    if (sink) sink->append(body.data(), body.size());
    return body.size();
  }
};

// The reply of one exchange as it is read: its head by read_plain_reply
// when it is plain, else by Beast's parser from the same bytes, and then
// its body as that head frames it: counted down, through the chunk decoder
// or up to the end of the stream, the plain way; Beast's parser as ever
// for the body of a head it read (a chunked one aside). Verdicts, error
// codes and bytes used are Beast's either way.
class ReplyReader {
 public:
  // Ready for a new reply (also the final one after an interim 1xx);
  // `head_request`: it answers a HEAD request.
  void start(bool head_request);
  // No reply in progress (the exchange ended).
  void reset() {
    active_ = false;
    beast_.reset();
  }
  bool active() const { return active_; }

  // Reads what it can of the head from `bytes`, all the bytes held, and
  // returns how many it used: those go. `ec` is need_more until the head
  // is whole, then clear; an http::error if it is refused.
  std::size_t read_head(std::string_view bytes, error_code& ec);
  // Whether any byte of the head was offered.
  bool got_some() const { return beast_ ? beast_->got_some() : !offered_.empty(); }
  // The stream ended before the head was whole, with `held` not yet used:
  // Beast's verdict, which is partial_message unless it refuses those bytes.
  error_code head_cut_short(std::string_view held);

  // The head, once read: the fields' names lowered, values as Beast trims them.
  unsigned status = 0;
  bool http11 = false;
  std::string reason;
  ReplyFields headers;

  bool body_done() const;
  // Appends the body bytes in `bytes` to `out` and returns how many bytes
  // it used; `ec` as for read_head (need_more while the body goes on).
  std::size_t read_body(std::string_view bytes, std::string& out, error_code& ec);
  // The stream ended during the body: the end of a body that ends with it,
  // or partial_message.
  error_code body_cut_short();
  // Whether the body ends with the stream.
  bool need_eof() const;
  // Whether the connection may carry another exchange (the trailers of a
  // chunked body included).
  bool keep_alive() const;

 private:
  using Body = PlainReply::Body;
  void take_plain_head();
  void take_beast_head();
  std::size_t replay(std::string_view bytes, error_code& ec);

  bool active_ = false;
  bool head_request_ = false;
  // How many bytes were held at each offer of a head held back as the
  // start of a plain one: Beast's verdict on bytes that arrive in pieces
  // may not be its verdict on them as one (it looks for the head's end
  // before it reads a line the pieces left unfinished), so a head that
  // turns out not to be plain reaches it in the same pieces.
  std::vector<std::size_t> offered_;
  std::optional<ResponseParser> beast_;  // reads this reply's head, and its body unless chunked
  PlainReply plain_;                     // kept for the room of its fields
  Body body_ = Body::none;
  bool done_ = false;
  bool keep_alive_ = false;  // the head's verdict (plain heads)
  std::uint64_t left_ = 0;   // of a body counted down
  ChunkDecoder chunks_;
};

inline bool is_http_error(const error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category();
}

// Texts of the head parse errors, in the words of common HTTP clients.
ErrorSource head_parse_error(const error_code& ec);
ErrorSource body_decode_error(const error_code& ec);
ErrorSource incomplete_message();

}  // namespace brenvik::net::client

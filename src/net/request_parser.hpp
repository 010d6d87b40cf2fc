#pragma once
// The HTTP/1.1 front's request reader (see RequestParser), with the room a
// connection keeps for it from one request to the next.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional/optional.hpp>

#include "net/http.hpp"
#include "net/request_head.hpp"

namespace brenvik::net {

// What a connection keeps from one request to the next, so that reading a
// head allocates nothing once it has read one as large: the head's fields
// as views, the text of its method, target and fields they point into, and
// the plain head's lines (see read_plain_head).
struct HeadRoom {
  std::vector<Header> headers;
  std::string text;
  PlainHead plain;
};

// Request line plus headers. Generous for long authorization tokens, small
// enough that a client cannot make a connection hold much memory.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// Reads a request head into plain members and the connection's HeadRoom,
// and its body into `body`: piece by piece into the room at `data`, `size`
// bytes of it, as Beast's buffer_body does; or, for a body of known length
// that the route keeps whole, appended to `whole`, the string the request
// hands on, so no room is filled ahead of the bytes. That room grows as
// they arrive, never ahead of them by more than kFirstBodyRoom or what has
// been read, so an announced length alone holds little.
//
// The usual head, whole in the bytes of the first put (see
// read_plain_head), is read without Beast's parser, and so is its body;
// any other goes to Beast's parser from the same bytes. Either way the
// results, errors and bytes used are Beast's.
class RequestParser final : private boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;

  // `plain_heads` off: every head goes to Beast (to compare the two).
  explicit RequestParser(HeadRoom& room, bool plain_heads = true);

  struct Body {
    char* data = nullptr;
    std::size_t size = 0;
    std::string* whole = nullptr;
  };

  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string_view method_text;
  std::string_view target;
  unsigned version = 0;
  Body body;

  // As Beast's basic_parser.
  std::size_t put(boost::asio::const_buffer bytes, error_code& ec);
  void put_eof(error_code& ec);
  void eager(bool v);
  bool got_some() const { return mode_ == Mode::plain || base().got_some(); }
  bool is_header_done() const { return mode_ == Mode::plain || base().is_header_done(); }
  bool is_done() const { return mode_ == Mode::plain ? remaining_ == 0 : base().is_done(); }
  bool keep_alive() const { return mode_ == Mode::plain ? room_.plain.keep_alive : base().keep_alive(); }
  boost::optional<std::uint64_t> content_length() const;

  // Whether the head was read without Beast's parser.
  bool plain() const { return mode_ == Mode::plain; }

 private:
  using Base = boost::beast::http::basic_parser<true>;
  const Base& base() const { return *this; }
  Base& base() { return *this; }

  // The views Beast hands over point into bytes it goes on to reuse (the
  // connection's buffer, or its own room for a folded value): each is
  // copied into the head text as it comes.
  void on_request_impl(boost::beast::http::verb verb, boost::beast::string_view method_string,
                       boost::beast::string_view target_string, int http_version, error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    total_ = length ? static_cast<std::size_t>(*length) : 0;
  }
  std::size_t on_body_impl(boost::beast::string_view bytes, error_code& ec) override { return take(bytes, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes, error_code& ec) override {
    return take(bytes, ec);
  }
  void on_finish_impl(error_code&) override {}

  // The plain head read by read_plain_head from `bytes`, kept.
  void keep_plain_head(std::string_view bytes);
  // A step of a plain head's body, as Beast takes one.
  std::size_t put_plain_body(const char* p, std::size_t n, error_code& ec);

  void make_room(std::size_t more);
  std::string_view keep(boost::beast::string_view bytes);
  std::size_t take(boost::beast::string_view bytes, error_code& ec);

  enum class Mode : unsigned char { fresh, plain, beast };

  HeadRoom& room_;
  std::size_t total_ = 0;
  std::uint64_t remaining_ = 0;  // of a plain head's body
  Mode mode_;
  bool eager_ = false;
};

}  // namespace brenvik::net

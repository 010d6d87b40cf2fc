#pragma once
// The outbound client's reply parser and the texts of its parse errors.
// Only the client's own .cpp files include this header.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "common/ascii.hpp"
#include "error/error.hpp"
#include "net/http_client.hpp"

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

inline bool is_http_error(const error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category();
}

// Texts of the head parse errors, in the words of common HTTP clients.
ErrorSource head_parse_error(const error_code& ec);
ErrorSource body_decode_error(const error_code& ec);
ErrorSource incomplete_message();

}  // namespace brenvik::net::client

#pragma once
// The outbound client's decoder of a chunked reply body. Once the reply
// head is read (see ReplyReader) and says the body is chunked, the buffered
// bytes come here rather than to Beast's parser. Its verdicts are Beast's own (the
// same bytes accepted, the same http::error codes for those refused, the
// same bytes consumed at each step), so the texts of the errors and the
// connection's reuse do not depend on which of the two read a body; it only
// spends far less on each chunk than Beast's general parser does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace brenvik::net::client {

class ChunkDecoder {
 public:
  // Decodes what it can of `in`, appending chunk data to `out`, and returns
  // how many bytes it used. The rest, if any, is the start of a chunk head or
  // of the trailers that needs more bytes: it must be offered again, followed
  // by whatever arrives next. A refusal sets `ec` to an http::error code; the
  // decoder is then of no further use. At the end of the body (the CRLF after
  // the trailers) it stops and leaves the bytes after it unused.
  std::size_t decode(std::string_view in, std::string& out, boost::system::error_code& ec);

  bool done() const { return state_ == State::done; }

  // Whether the connection may carry another exchange, from the head's own
  // verdict (`head_keep_alive`, for a reply whose body is chunked) and the
  // Connection tokens of the trailers, which count as the head's would.
  bool keep_alive(bool head_keep_alive, bool http11) const {
    return http11 ? head_keep_alive && !close_ : head_keep_alive || keep_alive_;
  }

 private:
  enum class State : std::uint8_t { head, data, done, failed };

  // One chunk head (with the CRLF that ends the previous chunk's data), or
  // the last chunk with its trailers. Returns false when it needs more bytes
  // or refused them (`ec` set); on success `p` moves past what it read.
  bool read_head(const char*& p, const char* end, boost::system::error_code& ec);
  void read_trailers(const char*& p, const char* end, boost::system::error_code& ec);

  State state_ = State::head;
  bool after_data_ = false;  // the CRLF that ends a chunk's data comes first
  bool last_chunk_ = false;  // the zero-size chunk was read; waiting for its trailers
  bool close_ = false;       // trailers: Connection: close
  bool keep_alive_ = false;  // trailers: Connection: keep-alive
  std::uint64_t left_ = 0;   // data bytes left in the current chunk
  // Bytes of the pending head already scanned for its line end (or, after
  // the last chunk, for the blank line), so that a head arriving in pieces
  // is not scanned from its start each time.
  std::size_t scanned_ = 0;
};

}  // namespace brenvik::net::client

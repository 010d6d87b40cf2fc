// The chunked body decoder. It follows Beast 1.81's basic_parser step for
// step where that decides a verdict: a head is looked at only once its line
// is complete (and, after a chunk's data, only once two bytes past the
// scanned part are there), so that a reply cut short ends as a partial
// message where Beast's would, and errors are the codes Beast gives.
//
//   chunked-body = *chunk last-chunk trailer-part CRLF
//   chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   last-chunk   = 1*("0") [ chunk-ext ] CRLF
//   chunk-ext    = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
//
// Trailer fields are rare: their lines go through Beast's own field reader
// and list checks, so that what they accept stays exactly Beast's.
#include "net/client_chunk_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "net/head_syntax.hpp"

namespace brenvik::net::client {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

using head_syntax::is_token;

constexpr std::array<signed char, 256> make_hex_values() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<signed char>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<signed char>(10 + c);
  return t;
}
constexpr std::array<signed char, 256> kHexValues = make_hex_values();
int hex_digit(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// Whether a CRLF starts at `p`, both bytes compared at once.
bool is_crlf(const char* p) {
  std::uint16_t two;
  std::memcpy(&two, p, 2);
  constexpr char kCrlf[2] = {'\r', '\n'};
  std::uint16_t crlf;
  std::memcpy(&crlf, kCrlf, 2);
  return two == crlf;
}

// The first CRLF from `it`: past it, or null if there is none yet. A CR
// followed by anything else is refused.
const char* find_eol(const char* it, const char* last, error_code& ec) {
  for (; it != last; ++it) {
    if (*it != '\r') continue;
    if (++it == last) return nullptr;
    if (*it != '\n') {
      ec = http::error::bad_line_ending;
      return nullptr;
    }
    return it + 1;
  }
  return nullptr;
}

// A chunk size: at least one hex digit, refused when it would not fit in 64
// bits. Leading zeros are fine. The caller knows a CR lies ahead.
bool parse_size(const char*& it, std::uint64_t& size) {
  int d = hex_digit(*it);
  if (d < 0) return false;
  std::uint64_t v = 0;
  do {
    if (v > std::numeric_limits<std::uint64_t>::max() / 16) return false;
    v = v * 16 + static_cast<unsigned>(d);
  } while ((d = hex_digit(*++it)) >= 0);
  size = v;
  return true;
}

// Past the first CRLFCRLF at or after `p`, or null.
const char* find_blank_line(const char* p, const char* last) {
  while (p + 4 <= last) {
    if (p[3] != '\n') {
      p += p[3] == '\r' ? 1 : 4;
    } else if (p[2] != '\r') {
      p += 4;
    } else if (p[1] != '\n' || p[0] != '\r') {
      p += 2;
    } else {
      return p + 4;
    }
  }
  return nullptr;
}

// Skips the chunk extensions from `it`, stopping at the first byte that
// cannot start one. A quoted value runs to its closing quote, whatever lies
// between (line ends included): the caller finds out by where it stopped.
// need_more when the bytes run out first.
void skip_extensions(const char*& it, const char* last, error_code& ec) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // Steps `it` to the next byte; false (need_more set) at the end.
  auto next = [&] {
    if (++it != last) return true;
    ec = http::error::need_more;
    return false;
  };
  // Steps past a token that must start at `it`; false at the end or, with
  // bad_chunk_extension set, when none starts there.
  auto token = [&] {
    if (!is_token(*it)) {
      ec = http::error::bad_chunk_extension;
      return false;
    }
    do {
      if (!next()) return false;
    } while (is_token(*it));
    return true;
  };
  for (;;) {
    if (it == last) {
      ec = http::error::need_more;
      return;
    }
    if (!blank(*it) && *it != ';') return;
    if (blank(*it)) {
      do {
        if (!next()) return;
      } while (blank(*it));
    }
    if (*it != ';') {
      ec = http::error::bad_chunk_extension;
      return;
    }
    bool name_next = true;
    while (name_next) {
      name_next = false;
      if (!next()) return;  // past ';'
      while (blank(*it)) {
        if (!next()) return;
      }
      if (!token()) return;
      bool bws = false;
      if (blank(*it)) {
        do {
          if (!next()) return;
        } while (blank(*it));
        bws = true;
      }
      if (*it == ';') {
        name_next = true;
        continue;
      }
      if (*it != '=') {
        if (bws) ec = http::error::bad_chunk_extension;
        return;
      }
    }
    if (!next()) return;  // past '='
    while (blank(*it)) {
      if (!next()) return;
    }
    if (*it != '"') {
      if (!token()) return;
    } else {
      for (;;) {
        if (!next()) return;
        if (*it == '"') break;
        if (*it == '\\' && !next()) return;
      }
      ++it;
    }
  }
}

}  // namespace

std::size_t ChunkDecoder::decode(std::string_view in, std::string& out, error_code& ec) {
  ec = {};
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    if (state_ == State::data) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, end - p));
      out.append(p, n);
      p += n;
      left_ -= n;
      if (left_ != 0) break;
      state_ = State::head;
      continue;
    }
    if (state_ != State::head) break;
    // The common head, whole in the buffer: the CRLF after the previous
    // data, a size that is not zero and fits, CRLF. Beast's steps come to the
    // same on it, wherever its scan stopped before; anything else (the last
    // chunk, extensions, a head cut short, a fault) takes those steps.
    if (!last_chunk_) {
      const char* q = p;
      if (after_data_) q = end - p >= 2 && is_crlf(p) ? p + 2 : nullptr;
      if (q) {
        // Sixteen digits at most, which cannot overflow; a longer size
        // (leading zeros) takes Beast's steps.
        const char* const digits = q;
        const char* const stop = end - q > 16 ? q + 16 : end;
        std::uint64_t size = 0;
        for (int d; q < stop && (d = hex_digit(*q)) >= 0; ++q) size = size << 4 | static_cast<unsigned>(d);
        if (q != digits && size != 0 && end - q >= 2 && is_crlf(q)) {
          left_ = size;
          scanned_ = 2;
          after_data_ = true;
          state_ = State::data;
          p = q + 2;
          continue;
        }
      }
    }
    if (!read_head(p, end, ec)) break;
  }
  if (ec) state_ = State::failed;
  return static_cast<std::size_t>(p - in.data());
}

bool ChunkDecoder::read_head(const char*& p0, const char* end, error_code& ec) {
  const char* p = p0;
  const std::size_t n = static_cast<std::size_t>(end - p0);
  const char* eol = nullptr;
  std::uint64_t size = 0;
  if (!last_chunk_) {
    if (n < scanned_ + 2) return false;
    if (after_data_) {
      if (p[0] != '\r' || p[1] != '\n') {
        ec = http::error::bad_chunk;
        return false;
      }
      p += 2;
    }
    eol = find_eol(p0 + scanned_, end, ec);
    if (ec) return false;
    if (!eol) {
      scanned_ = n - 1;  // the last byte may be the CR of the line end
      return false;
    }
    scanned_ = static_cast<std::size_t>(eol - 2 - p0);
    // The first CR from the size on is the line end's: the size stops at
    // or before it.
    if (!parse_size(p, size)) {
      ec = http::error::bad_chunk;
      return false;
    }
    if (size != 0) {
      if (*p != '\r') {
        skip_extensions(p, end, ec);
        if (ec) {
          if (ec == http::error::need_more) ec = {};
          return false;
        }
      }
      if (p != eol - 2) {
        ec = http::error::bad_chunk_extension;
        return false;
      }
      left_ = size;
      scanned_ = 2;
      p0 = eol;
      after_data_ = true;
      state_ = State::data;
      return true;
    }
    last_chunk_ = true;
  } else {
    // Back for the trailers: the head line was read before.
    if (after_data_) p += 2;
    parse_size(p, size);
    eol = find_eol(p, end, ec);
  }

  const char* const eom = find_blank_line(p0 + scanned_, end);
  if (!eom) {
    scanned_ = n - 3;
    return false;
  }
  skip_extensions(p, end, ec);
  if (!ec && p != eol - 2) ec = http::error::bad_chunk_extension;
  if (!ec) {
    p = eol;
    read_trailers(p, eom, ec);
  }
  if (ec) {
    if (ec == http::error::need_more) ec = {};
    return false;
  }
  p0 = eom;
  state_ = State::done;
  return true;
}

void ChunkDecoder::read_trailers(const char*& p, const char* last, error_code& ec) {
  beast::string_view name;
  beast::string_view value;
  beast::detail::char_buffer<http::detail::basic_parser_base::max_obs_fold> folded;
  for (;;) {
    if (p + 2 > last) {
      ec = http::error::need_more;
      return;
    }
    if (p[0] == '\r') {
      if (p[1] != '\n') ec = http::error::bad_line_ending;
      p += 2;
      return;
    }
    http::detail::basic_parser_base::parse_field(p, last, name, value, folded, ec);
    if (ec) return;
    // A trailer field weighs as a head field would, in a message already
    // known to be chunked.
    switch (http::string_to_field(name)) {
      case http::field::connection:
      case http::field::proxy_connection: {
        const http::opt_token_list list{value};
        if (!http::validate_list(list)) {
          ec = http::error::bad_value;
          return;
        }
        for (const auto& token : list) {
          if (beast::iequals(token, "close")) close_ = true;
          if (beast::iequals(token, "keep-alive")) keep_alive_ = true;
        }
        break;
      }
      case http::field::content_length:
        ec = http::error::bad_content_length;
        return;
      case http::field::transfer_encoding:
        ec = http::error::bad_transfer_encoding;
        return;
      default:
        break;
    }
  }
}

}  // namespace brenvik::net::client

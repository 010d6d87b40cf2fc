// The reply reader, and the texts of the errors it reports.
#include "net/client_reply_parser.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>

#include "net/client_errors.hpp"

namespace brenvik::net::client {

void ReplyReader::start(bool head_request) {
  active_ = true;
  head_request_ = head_request;
  offered_.clear();
  beast_.reset();
  body_ = Body::none;
  done_ = false;
  keep_alive_ = false;
  left_ = 0;
  chunks_ = {};
  status = 0;
  http11 = false;
  reason.clear();
  headers.clear();
}

std::size_t ReplyReader::read_head(std::string_view bytes, error_code& ec) {
  std::size_t used = 0;
  if (!beast_) {
    switch (read_plain_reply(bytes, kHeaderLimit, head_request_, plain_)) {
      case head_syntax::Scan::done:
        offered_.clear();
        take_plain_head();
        ec = {};
        return plain_.length;
      case head_syntax::Scan::more:
        offered_.push_back(bytes.size());
        ec = http::error::need_more;
        return 0;
      case head_syntax::Scan::other:
        // Beast reads it from its first byte, as if it had had it all along.
        beast_.emplace();
        beast_->skip(head_request_);
        used = replay(bytes, ec);
        if (beast_->is_header_done() || (ec && ec != http::error::need_more)) break;
        used += beast_->put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        break;
    }
  } else {
    used = beast_->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }
  if (beast_->is_header_done()) {
    take_beast_head();
    ec = {};
  }
  return used;
}

std::size_t ReplyReader::replay(std::string_view bytes, error_code& ec) {
  std::size_t used = 0;
  for (std::size_t size : offered_) {
    if (size <= used) continue;
    used += beast_->put(boost::asio::buffer(bytes.data() + used, size - used), ec);
    if (beast_->is_header_done() || (ec && ec != http::error::need_more)) break;
  }
  offered_.clear();
  return used;
}

error_code ReplyReader::head_cut_short(std::string_view held) {
  if (!beast_ && !offered_.empty()) {
    // Held back as the start of a plain head: Beast may yet refuse it.
    beast_.emplace();
    beast_->skip(head_request_);
    error_code ec;
    replay(held, ec);
    if (ec && ec != http::error::need_more) return ec;
  }
  return http::error::partial_message;
}

void ReplyReader::take_plain_head() {
  status = plain_.status;
  http11 = plain_.version == 11;
  reason.assign(plain_.reason);
  std::size_t bytes = 0;
  for (const head_syntax::FieldLine& line : plain_.fields) bytes += line.name.size() + line.value.size();
  headers.reset(plain_.fields.size(), bytes);
  for (const head_syntax::FieldLine& line : plain_.fields) headers.add(line.name, line.value);
  body_ = plain_.body;
  left_ = plain_.content_length;
  done_ = body_ == Body::none;
  keep_alive_ = plain_.keep_alive;
}

void ReplyReader::take_beast_head() {
  status = beast_->status;
  http11 = beast_->http11;
  reason = std::move(beast_->reason);
  headers = ReplyFields(beast_->headers);
  ClientHeaders().swap(beast_->headers);
  // Beast stops after the head, short of any body byte; a chunked body is
  // left to chunks_ from there on, any other to Beast.
  if (beast_->is_done()) {
    body_ = Body::none;
  } else if (beast_->chunked()) {
    body_ = Body::chunked;
  } else {
    body_ = beast_->need_eof() ? Body::to_eof : Body::length;
  }
  done_ = body_ == Body::none;
}

bool ReplyReader::body_done() const {
  if (body_ == Body::chunked) return chunks_.done();
  if (beast_) return beast_->is_done();
  return done_;
}

std::size_t ReplyReader::read_body(std::string_view bytes, std::string& out, error_code& ec) {
  if (body_ == Body::chunked) return chunks_.decode(bytes, out, ec);
  if (beast_) {
    beast_->sink = &out;
    beast_->eager(true);
    const std::size_t used = beast_->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    beast_->sink = nullptr;
    return used;
  }
  ec = {};
  switch (body_) {
    case Body::length: {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
      out.append(bytes.data(), n);
      left_ -= n;
      done_ = left_ == 0;
      return n;
    }
    case Body::to_eof:
      out.append(bytes);
      return bytes.size();
    default:
      return 0;
  }
}

error_code ReplyReader::body_cut_short() {
  error_code ec;
  if (beast_) {
    beast_->put_eof(ec);
  } else if (body_ == Body::to_eof) {
    done_ = true;
  } else if (!done_) {
    ec = http::error::partial_message;
  }
  return ec;
}

bool ReplyReader::need_eof() const { return beast_ ? beast_->need_eof() : body_ == Body::to_eof; }

bool ReplyReader::keep_alive() const {
  return chunks_.keep_alive(beast_ ? beast_->keep_alive() : keep_alive_, http11);
}

ErrorSource head_parse_error(const error_code& ec) {
  if (ec == http::error::bad_version) return text_error("invalid HTTP version parsed");
  if (ec == http::error::bad_status) return text_error("invalid HTTP status-code parsed");
  if (ec == http::error::header_limit) return text_error("message head is too large");
  if (ec == http::error::bad_content_length) return text_error("invalid content-length parsed");
  if (ec == http::error::bad_transfer_encoding) return text_error("invalid transfer-encoding parsed");
  return text_error("invalid HTTP header parsed (" + ec.message() + ")");
}

ErrorSource body_decode_error(const error_code& ec) {
  if (ec == http::error::bad_chunk) return text_error("invalid chunk size line");
  if (ec == http::error::bad_chunk_extension) return text_error("invalid chunk extension");
  return text_error(ec.message());
}

ErrorSource incomplete_message() {
  ErrorSource e = text_error("connection closed before message completed");
  e.debug = "IncompleteMessage";
  return e;
}

}  // namespace brenvik::net::client

#include "net/request_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

#include "common/ascii.hpp"

namespace brenvik::net {

namespace http = boost::beast::http;

namespace {

// Room first given to the text of a connection's request heads (method,
// target and fields): enough for most heads, so that it is sized once.
constexpr std::size_t kFirstHeadText = 1024;
// Room kept past a head read whole at once, for the connection's next.
constexpr std::size_t kHeadTextSlack = 64;
// Room given at first to a body the route keeps whole; it then doubles as
// bytes fill it, up to the announced length.
constexpr std::size_t kFirstBodyRoom = 64 * 1024;

// A name sent again joins its kind: fields of one name come together, in
// the order sent (as in Beast's own fields container).
void add_grouped(std::vector<Header>& headers, const Header& field) {
  for (auto it = headers.end(); it != headers.begin();) {
    --it;
    if (ascii::iequals(it->name, field.name)) {
      headers.insert(it + 1, field);
      return;
    }
  }
  headers.push_back(field);
}

}  // namespace

RequestParser::RequestParser(HeadRoom& room, bool plain_heads)
    : room_(room), mode_(plain_heads ? Mode::fresh : Mode::beast) {
  header_limit(kHeaderLimit);
  // No limit of the front's own: the route decides how much body it keeps.
  body_limit(boost::none);
  room_.headers.clear();
}

std::size_t RequestParser::put(boost::asio::const_buffer bytes, error_code& ec) {
  const auto* const p = static_cast<const char*>(bytes.data());
  if (mode_ == Mode::plain) return put_plain_body(p, bytes.size(), ec);
  if (mode_ == Mode::fresh && bytes.size() > 0) {
    mode_ = Mode::beast;
    const std::string_view held(p, bytes.size());
    if (read_plain_head(held, kHeaderLimit, room_.plain)) {
      mode_ = Mode::plain;
      keep_plain_head(held);
      // As Beast: the head alone, unless eager for the body too.
      ec = {};
      std::size_t used = room_.plain.length;
      if (eager_ && remaining_ > 0 && used < bytes.size()) used += put_plain_body(p + used, bytes.size() - used, ec);
      return used;
    }
  }
  return base().put(bytes, ec);
}

void RequestParser::put_eof(error_code& ec) {
  if (mode_ != Mode::plain) return base().put_eof(ec);
  // A body of known length cut short; a complete request ends as it is.
  ec = remaining_ > 0 ? error_code(http::error::partial_message) : error_code();
}

void RequestParser::eager(bool v) {
  eager_ = v;
  base().eager(v);
}

boost::optional<std::uint64_t> RequestParser::content_length() const {
  if (mode_ != Mode::plain) return base().content_length();
  const auto& length = room_.plain.content_length;
  return length ? boost::optional<std::uint64_t>(*length) : boost::none;
}

void RequestParser::keep_plain_head(std::string_view bytes) {
  const PlainHead& head = room_.plain;
  // The head's bytes are copied whole, and the views moved onto the copy.
  std::string& text = room_.text;
  text.clear();
  if (head.length > text.capacity()) {
    // Sized to the head with a little slack for the next one's (a longer
    // length, another token): a waiting connection holds no more than that.
    text.reserve(std::max(head.length + kHeadTextSlack, std::min<std::size_t>(kHeaderLimit, 2 * text.capacity())));
  }
  text.append(bytes.data(), head.length);
  const auto moved = [from = bytes.data(), to = text.data()](std::string_view v) {
    return std::string_view(to + (v.data() - from), v.size());
  };
  method_text = moved(head.method);
  target = moved(head.target);
  method = http::string_to_verb(method_text);
  version = head.version;
  auto& headers = room_.headers;
  if (head.distinct_names) {
    for (const HeadLine& line : head.fields) headers.push_back({moved(line.name), moved(line.value)});
  } else {
    for (const HeadLine& line : head.fields) add_grouped(headers, {moved(line.name), moved(line.value)});
  }
  remaining_ = head.content_length.value_or(0);
  total_ = static_cast<std::size_t>(remaining_);
}

std::size_t RequestParser::put_plain_body(const char* p, std::size_t n, error_code& ec) {
  ec = {};
  if (remaining_ == 0) {
    ec = http::error::stale_parser;
    return 0;
  }
  std::size_t used = 0;
  // As Beast's put and parse_body: a step takes what the body may have of
  // the bytes; when eager, steps go on while bytes are left and it took all.
  do {
    const std::size_t step = take({p + used, static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - used))}, ec);
    used += step;
    remaining_ -= step;
  } while (!ec && eager_ && remaining_ > 0 && used < n);
  return used;
}

void RequestParser::on_request_impl(http::verb verb, boost::beast::string_view method_string,
                                    boost::beast::string_view target_string, int http_version, error_code&) {
  room_.text.clear();
  make_room(method_string.size() + target_string.size());
  method = verb;
  method_text = keep(method_string);
  target = keep(target_string);
  version = static_cast<unsigned>(http_version);
}

void RequestParser::on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                                  error_code&) {
  if (base().is_header_done()) return;  // trailer fields are not part of the head
  make_room(name.size() + value.size());
  const std::string_view kept_name = keep(name);
  add_grouped(room_.headers, {kept_name, keep(value)});
}

// Room in the text for `more` bytes. When the text has to grow, the views
// taken so far move with it; once a connection's heads have found their
// size, it no longer does.
void RequestParser::make_room(std::size_t more) {
  std::string& text = room_.text;
  if (text.size() + more <= text.capacity()) return;
  std::string grown;
  // Doubling, but a head takes at most kHeaderLimit bytes.
  const std::size_t doubled = std::min<std::size_t>(kHeaderLimit, std::max(kFirstHeadText, 2 * text.capacity()));
  grown.reserve(std::max(text.size() + more, doubled));
  grown.append(text);
  const auto moved = [&](std::string_view v) {
    return v.data() == nullptr ? v : std::string_view(grown.data() + (v.data() - text.data()), v.size());
  };
  method_text = moved(method_text);
  target = moved(target);
  for (Header& h : room_.headers) {
    h.name = moved(h.name);
    h.value = moved(h.value);
  }
  text.swap(grown);
}

// Appends bytes that make_room has made room for.
std::string_view RequestParser::keep(boost::beast::string_view bytes) {
  const std::size_t at = room_.text.size();
  room_.text.append(bytes.data(), bytes.size());
  return std::string_view(room_.text).substr(at, bytes.size());
}

std::size_t RequestParser::take(boost::beast::string_view bytes, error_code& ec) {
  if (body.whole) {
    std::string& kept = *body.whole;
    const std::size_t need = kept.size() + bytes.size();
    if (need > kept.capacity()) kept.reserve(std::min(total_, std::max({kFirstBodyRoom, need, 2 * kept.size()})));
    kept.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  const std::size_t n = std::min(body.size, bytes.size());
  if (n > 0) std::memcpy(body.data, bytes.data(), n);
  body.data += n;
  body.size -= n;
  if (n < bytes.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace brenvik::net

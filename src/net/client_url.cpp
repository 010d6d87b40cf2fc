#include "net/client_url.hpp"
#include "common/ascii.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

namespace brenvik::net::client {
namespace {

constexpr std::string_view kRelative = "relative URL without a base";
constexpr std::string_view kBadScheme = "URL scheme is not allowed";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kIdna = "invalid international domain name";

UrlError syntax(std::string_view reason) { return {UrlErrorKind::Syntax, std::string(reason)}; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading and trailing controls and spaces are dropped and tabs and line
// breaks anywhere are removed, as browsers do; a line break can therefore
// never reach a request line or a header.
std::string clean_input(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Length of a leading "scheme:" (without the colon), or 0 when there is none.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

enum class EncodeSet { Userinfo, Path, Query, Fragment };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>': return true;
    case '`': return set != EncodeSet::Query;
    case '#': return set != EncodeSet::Fragment;
    case '\'': return set == EncodeSet::Query;
    case '?':
    case '{':
    case '}': return set == EncodeSet::Path || set == EncodeSet::Userinfo;
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return set == EncodeSet::Userinfo;
    default: return false;
  }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

using ascii::iequals;
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// `path` starts with "/"; "." and ".." segments are applied and removed.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = path.substr(pos, last ? std::string_view::npos : slash - pos);
    if (is_double_dot(segment)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(segment);
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string result;
  for (std::string_view s : out) {
    result.push_back('/');
    result.append(s);
  }
  if (result.empty()) result = "/";
  return result;
}

// Strict dotted-decimal: four parts, 0-255, no leading zeros (a leading zero
// means octal to some parsers and decimal to others, so it is refused).
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::array<unsigned, 4> parts{};
  std::size_t count = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = host.find('.', pos);
    const std::string_view part = host.substr(pos, dot == std::string_view::npos ? host.npos : dot - pos);
    if (count == 4 || part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (count != 4) return std::nullopt;
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
         std::to_string(parts[3]);
}

// True when the last label (a trailing dot aside) looks numeric, in which
// case the host must be an IPv4 address.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == host.npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<Url, UrlError> parse_host(std::string_view text, Url url) {
  if (text.empty()) return fail(syntax(kEmptyHost));
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return fail(syntax(kIdna));
    if (c <= 0x20 || c == 0x7f) return fail(syntax(kBadDomainChar));
    switch (c) {
      case '#':
      case '%':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '^':
      case '|': return fail(syntax(kBadDomainChar));
      default: break;
    }
  }
  std::string host;
  host.reserve(text.size());
  for (char c : text) host.push_back(ascii::lower(c));
  if (ends_in_number(host)) {
    auto v4 = parse_ipv4(host);
    if (!v4) return fail(syntax(kBadIpv4));
    url.host = std::move(*v4);
    url.host_is_ip = true;
  } else {
    url.host = std::move(host);
  }
  return url;
}

}  // namespace

std::string Url::host_text() const { return host_is_ipv6 ? "[" + host + "]" : host; }

std::string Url::authority() const {
  if (has_default_port()) return host_text();
  return host_port();
}

std::string Url::host_port() const { return host_text() + ":" + std::to_string(port); }

std::string Url::target() const { return query ? path + "?" + *query : path; }

std::string Url::text(bool with_credentials) const {
  std::string out = scheme + "://";
  if (with_credentials && (!username.empty() || password)) {
    out += username;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += authority();
  out += target();
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> basic_authorization(const Url& url) {
  if (url.username.empty() && !url.password) return std::nullopt;
  std::string credentials = percent_decode(url.username) + ":";
  if (url.password) credentials += percent_decode(*url.password);
  return "Basic " + base64(credentials);
}

Result<Url, UrlError> parse_url(std::string_view input) {
  const std::string cleaned = clean_input(input);
  std::string_view text = cleaned;

  const std::size_t scheme_len = scheme_length(text);
  if (scheme_len == 0) return fail(syntax(kRelative));
  Url url;
  for (char c : text.substr(0, scheme_len)) url.scheme.push_back(ascii::lower(c));
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(UrlError{UrlErrorKind::BadScheme, std::string(kBadScheme)});
  }
  text.remove_prefix(scheme_len + 1);
  while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);

  const std::size_t authority_end = std::min(text.find_first_of("/\\?#"), text.size());
  std::string_view authority = text.substr(0, authority_end);
  std::string_view rest = text.substr(authority_end);

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
    authority.remove_prefix(at + 1);
  }

  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(syntax(kBadIpv6));
    const std::string literal(authority.substr(1, close - 1));
    in6_addr addr{};
    if (literal.find('%') != std::string::npos || inet_pton(AF_INET6, literal.c_str(), &addr) != 1) {
      return fail(syntax(kBadIpv6));
    }
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    url.host = buf;
    url.host_is_ipv6 = true;
    url.host_is_ip = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(syntax(kBadPort));
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    const std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    auto parsed = parse_host(host, std::move(url));
    if (!parsed) return parsed;
    url = std::move(parsed).value();
  }

  url.port = Url::default_port(url.scheme);
  if (has_port && !port_text.empty()) {
    unsigned long value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return fail(syntax(kBadPort));
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return fail(syntax(kBadPort));
    }
    url.port = static_cast<std::uint16_t>(value);
  }

  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), EncodeSet::Query);
    rest = rest.substr(0, question);
  }
  std::string path(rest);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty()) path = "/";
  url.path = normalize_path(percent_encode(path, EncodeSet::Path));
  return url;
}

Result<Url, UrlError> resolve_url(const Url& base, std::string_view reference) {
  const std::string cleaned = clean_input(reference);
  std::string_view ref = cleaned;

  if (const std::size_t n = scheme_length(ref); n != 0) {
    std::string scheme;
    for (char c : ref.substr(0, n)) scheme.push_back(ascii::lower(c));
    const std::string_view after = ref.substr(n + 1);
    // "http:path" under an http base is a relative reference to browsers.
    const bool relative_same_scheme =
        scheme == base.scheme && (after.empty() || (after.front() != '/' && after.front() != '\\'));
    if (!relative_same_scheme) return parse_url(ref);
    ref = after;
  }

  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (ref.size() >= 2 && is_slash(ref[0]) && is_slash(ref[1])) {
    return parse_url(base.scheme + ":" + std::string(ref));
  }

  Url origin_only = base;
  origin_only.path.clear();
  origin_only.query.reset();
  origin_only.fragment.reset();
  std::string absolute = origin_only.text(true);

  if (ref.empty()) {
    absolute += base.target();
  } else if (is_slash(ref[0])) {
    absolute += ref;
  } else if (ref[0] == '?') {
    absolute += base.path;
    absolute += ref;
  } else if (ref[0] == '#') {
    absolute += base.target();
    absolute += ref;
  } else {
    absolute += base.path.substr(0, base.path.rfind('/') + 1);
    absolute += ref;
  }
  return parse_url(absolute);
}

}  // namespace brenvik::net::client

// The HTTP/2 front on any frames a client may send over one connection (see
// front_harness.hpp). The first input byte chooses whether the client
// connection preface is sent first (odd) or the bytes go out as they are,
// to be sniffed (even); the rest are the client's bytes. Besides not
// crashing, hanging or leaking:
//  - the service is handed no more requests than the client sent HEADERS
//    frames, each with the method and :path of one of them and a body that
//    the DATA after one of them carried (kept up to the route's limit,
//    flagged over it exactly when longer; or read from the stream);
//  - what the front sends is whole frames, starting with its SETTINGS; each
//    header block decodes (HPACK) to a reply head with a three-digit
//    :status first and no connection-specific field, on a stream the client
//    opened; DATA only follows a reply head on its stream; no stream above
//    a GOAWAY's last stream gets a reply head after it.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "front_harness.hpp"

namespace {

using fuzz_front::fail;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kPushPromise = 5, kGoaway = 7, kContinuation = 9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

struct Frame {
  std::uint32_t length;
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string_view payload;
};

// Splits bytes into frames as far as they go; `whole` says whether they
// ended on a frame boundary. With `cut`, a last frame that is not whole is
// included with the payload bytes there are (nghttp2 hands out DATA bytes
// as they arrive).
std::vector<Frame> frames_of(std::string_view bytes, bool* whole, bool cut = false) {
  std::vector<Frame> out;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  while (bytes.size() >= 9) {
    Frame f;
    f.length = byte(0) << 16 | byte(1) << 8 | byte(2);
    f.type = static_cast<std::uint8_t>(byte(3));
    f.flags = static_cast<std::uint8_t>(byte(4));
    f.stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffffu;
    if (bytes.size() < 9 + f.length) {
      if (cut) {
        f.payload = bytes.substr(9);
        out.push_back(f);
      }
      break;
    }
    f.payload = bytes.substr(9, f.length);
    out.push_back(f);
    bytes.remove_prefix(9 + f.length);
  }
  if (whole) *whole = bytes.empty();
  return out;
}

class Inflater {
 public:
  Inflater() {
    if (nghttp2_hd_inflate_new(&h_) != 0) fail("no HPACK inflater");
  }
  ~Inflater() { nghttp2_hd_inflate_del(h_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decodes one whole header block into its fields; nullopt when it does not
  // decode (the inflater is then of no further use).
  std::optional<std::vector<std::pair<std::string, std::string>>> block(std::string_view in) {
    std::vector<std::pair<std::string, std::string>> fields;
    auto* p = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t left = in.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto n = nghttp2_hd_inflate_hd2(h_, &nv, &flags, p, left, 1);
      if (n < 0) return std::nullopt;
      p += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(h_);
        break;
      }
      if (n == 0 && left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return std::nullopt;
    }
    return fields;
  }

 private:
  nghttp2_hd_inflater* h_ = nullptr;
};

void check_replies(std::string_view sent, const std::set<std::uint32_t>& opened) {
  if (sent.empty()) return;
  bool whole = false;
  const auto frames = frames_of(sent, &whole);
  if (!whole) fail("the front's bytes do not end on a frame boundary");
  if (frames.empty() || frames.front().type != kSettings || frames.front().stream != 0)
    fail("the front did not start with its SETTINGS");

  Inflater inflater;
  std::set<std::uint32_t> answered;
  std::uint32_t goaway_last = 0x7fffffffu;
  std::string block;
  std::uint32_t block_stream = 0;
  bool in_block = false;
  for (const Frame& f : frames) {
    if (in_block && (f.type != kContinuation || f.stream != block_stream)) fail("a header block interrupted");
    switch (f.type) {
      case kPushPromise:
        fail("a PUSH_PROMISE from the front");
      case kHeaders:
      case kContinuation: {
        if (f.type == kContinuation && !in_block) fail("a CONTINUATION outside a header block");
        if (f.type == kHeaders) {
          if (f.stream == 0 || f.stream % 2 == 0 || !opened.contains(f.stream))
            fail("a reply head on a stream the client did not open");
          if (f.stream > goaway_last) fail("a reply head on a stream above the GOAWAY's last");
          if (f.flags & (0x8 | 0x20)) fail("a padded or prioritised reply head");
          block.assign(f.payload);
          block_stream = f.stream;
        } else {
          block.append(f.payload);
        }
        in_block = (f.flags & kEndHeaders) == 0;
        if (in_block) break;
        const auto decoded = inflater.block(block);
        if (!decoded) fail("a reply header block that does not decode");
        const auto& fields = *decoded;
        if (!answered.contains(block_stream)) {
          if (fields.empty() || fields.front().first != ":status" || fields.front().second.size() != 3)
            fail("a reply head without a leading :status");
        }
        for (std::size_t i = 1; i < fields.size(); ++i) {
          const auto& name = fields[i].first;
          if (name.starts_with(':')) fail("a pseudo-header after the first field");
          if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "upgrade")
            fail("a connection-specific field in an HTTP/2 reply");
          for (char c : name)
            if (c >= 'A' && c <= 'Z') fail("an upper-case field name in an HTTP/2 reply");
        }
        answered.insert(block_stream);
        break;
      }
      case kData:
        if (!answered.contains(f.stream)) fail("DATA before the reply head");
        break;
      case kGoaway:
        if (f.stream != 0 || f.payload.size() < 8) fail("a malformed GOAWAY");
        {
          auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(f.payload[i])); };
          goaway_last = std::min(goaway_last, (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) & 0x7fffffffu);
        }
        break;
      default:
        break;
    }
  }
  if (in_block) fail("the front ended inside a header block");
}

// What the client's frames hold, read as far as they go: every request head
// (method and :path) and the DATA bytes that follow each HEADERS on its
// stream, padding left out, up to the END_STREAM flag.
struct Body {
  std::string data;
  bool ended = false;
};

struct ClientSide {
  std::set<std::uint32_t> opened;
  std::size_t heads = 0;
  std::set<std::pair<std::string, std::string>> requests;
  std::vector<Body> bodies;
};

ClientSide client_side(std::string_view frames) {
  constexpr std::uint8_t kPadded = 0x8, kPriority = 0x20;
  ClientSide out;
  std::map<std::uint32_t, std::size_t> body_of;  // a stream's latest body
  Inflater inflater;
  bool decoding = true;
  std::string block;
  bool in_block = false;
  for (const Frame& f : frames_of(frames, nullptr, true)) {
    std::string_view payload = f.payload;
    if ((f.type == kData || f.type == kHeaders) && (f.flags & kPadded)) {
      if (payload.empty()) continue;
      const std::size_t pad = static_cast<unsigned char>(payload[0]);
      if (pad + 1 > f.length) continue;
      payload = payload.substr(1, std::min(payload.size(), f.length - pad) - 1);
    }
    if (f.type == kData) {
      auto at = body_of.find(f.stream);
      if (at == body_of.end()) {
        at = body_of.emplace(f.stream, out.bodies.size()).first;
        out.bodies.emplace_back();
      }
      Body& body = out.bodies[at->second];
      if (body.ended) continue;
      body.data.append(payload);
      if (f.flags & kEndStream) body.ended = true;
      continue;
    }
    if (f.type == kHeaders) {
      out.opened.insert(f.stream);
      ++out.heads;
      body_of[f.stream] = out.bodies.size();
      out.bodies.push_back({{}, (f.flags & kEndStream) != 0});
      if (f.flags & kPriority) payload.remove_prefix(std::min<std::size_t>(5, payload.size()));
      block.assign(payload);
      in_block = true;
    } else if (f.type == kContinuation && in_block) {
      block.append(payload);
    } else {
      continue;
    }
    if (!(f.flags & kEndHeaders) || !decoding) continue;
    in_block = false;
    const auto fields = inflater.block(block);
    if (!fields) {
      decoding = false;  // the front's session ends at the same block
      continue;
    }
    std::string method, path;
    for (const auto& [name, value] : *fields) {
      if (name == ":method") method = value;
      if (name == ":path") path = value;
    }
    out.requests.emplace(method, path);
  }
  return out;
}

// Each request the service was handed is one the client sent, with a body
// some stream carried.
void check_requests(const ClientSide& client, const std::deque<fuzz_front::Call>& calls,
                    const fuzz_front::Service& service) {
  if (calls.size() > client.heads) fail("more requests handled than the client sent HEADERS");
  for (const auto& call : calls) {
    if (call.method.empty()) fail("a request handed over without a method");
    if (!client.requests.contains({call.method, call.target})) fail("a request handed over that the client did not send");
    const std::size_t limit = service.body_limit(call.method, brenvik::net::target_path(call.target));
    bool found = call.request_body.empty() && !call.over_limit;
    for (const Body& body : client.bodies) {
      if (found) break;
      const std::string_view sent(body.data);
      if (call.body_streamed) {
        found = call.body_ended ? body.ended && sent == call.request_body : sent.starts_with(call.request_body);
      } else {
        found = sent.substr(0, limit) == call.request_body && call.over_limit == (sent.size() > limit);
      }
    }
    if (!found) fail("a request body that no stream carried");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const bool preface = (data[0] & 1) != 0;
  std::string input;
  if (preface) input = kPreface;
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view view(input);

  auto service = std::make_shared<fuzz_front::Service>();
  service->input_size = input.size();
  const auto out = fuzz_front::exchange(view, service);

  fuzz_front::trace(*service, out);
  if (!view.starts_with(kPreface)) {
    // Sniffed as HTTP/1; the http1 target checks that side.
    return 0;
  }
  const ClientSide client = client_side(view.substr(kPreface.size()));
  check_requests(client, service->calls, *service);
  check_replies(out.received, client.opened);
  return 0;
}

#include "config/yaml_document.hpp"

#include <libfyaml.h>

#include <deque>

#include <fmt/format.h>

namespace brenvik::yaml {
namespace {

// What libfyaml reports while parsing. Most errors arrive as collected
// records with a position; a few (an unsupported %YAML version) are only
// written to the diagnostic output, so that is captured too.
struct Diagnostics {
  std::string output;

  static void capture(fy_diag*, void* user, const char* buf, size_t len) {
    static_cast<Diagnostics*>(user)->output.append(buf, len);
  }
};

struct DiagDeleter {
  void operator()(fy_diag* d) const noexcept { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const noexcept { fy_parser_destroy(p); }
};

std::string first_error(fy_diag* diag, const Diagnostics& captured) {
  void* iter = nullptr;
  if (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
    std::string msg = e->msg ? e->msg : "invalid YAML";
    if (e->line > 0) msg += where(Position{e->line, e->column});
    return msg;
  }
  std::string_view out = captured.output;
  out = out.substr(0, out.find('\n'));
  constexpr std::string_view kTag = "[ERR]: ";
  if (out.starts_with(kTag)) out.remove_prefix(kTag.size());
  if (out.empty()) return "invalid YAML";
  return std::string(out);
}

// The value of a single-quoted scalar from its text between the quotes:
// '' stands for one quote, and line breaks fold as in any flow scalar (white
// space around a break is dropped; a lone break becomes a space, n empty
// lines become n line feeds). libfyaml 0.7 gets this wrong once a scalar
// holds a few escaped quotes (and leaks the text it built), and folds CRLF
// breaks as line feeds, so these are read here.
std::string unquote_single(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const auto at_break = [&](std::size_t i) { return i < raw.size() && (raw[i] == '\n' || raw[i] == '\r'); };
  const auto skip_break = [&](std::size_t i) { return raw.compare(i, 2, "\r\n") == 0 ? i + 2 : i + 1; };
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\'') {
      out += '\'';
      i += 2;  // the parser accepted the scalar, so a quote inside is always doubled
    } else if (at_break(i)) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      i = skip_break(i);
      std::size_t empty_lines = 0;
      for (;;) {
        std::size_t j = i;
        while (j < raw.size() && (raw[j] == ' ' || raw[j] == '\t')) ++j;
        if (!at_break(j)) {
          i = j;
          break;
        }
        ++empty_lines;
        i = skip_break(j);
      }
      if (empty_lines == 0) {
        out += ' ';
      } else {
        out.append(empty_lines, '\n');
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// libfyaml 0.7 frees one of its indentation records twice (and crashes)
// when a block mapping key written with the explicit indicator `?` holds an
// implicit key followed by a tab, e.g. "? a:<tab>- b". The configuration never
// needs explicit keys, so a text that has both a line opening with `?` (after
// indentation and other block indicators) and a tab anywhere is refused before libfyaml sees it. Where, for the message.
std::optional<Position> explicit_key_with_tab(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return std::nullopt;
  int line = 1;
  for (std::size_t start = 0; start < text.size(); ++line) {
    // Lines end at LF, CR or CRLF, as YAML has it.
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    // The block indicators that open the line ("- - ? a", ": ? a").
    for (std::size_t i = start;;) {
      while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= end || (text[i] != '-' && text[i] != '?' && text[i] != ':')) break;
      if (i + 1 < end && text[i + 1] != ' ' && text[i + 1] != '\t') break;
      if (text[i] == '?') return Position{line, static_cast<int>(i - start) + 1};
      ++i;
    }
    start = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Owns libfyaml's objects in the order they must be released: documents
// before their parser, the parser before its diagnostics.
struct Document::Parts {
  Diagnostics captured;
  std::unique_ptr<fy_diag, DiagDeleter> diag;
  std::unique_ptr<fy_parser, ParserDeleter> parser;
  fy_document* document = nullptr;
  // Scalar values read here rather than by libfyaml; each node's meta
  // pointer leads to its entry.
  std::deque<std::string> unquoted;

  ~Parts() {
    if (document != nullptr) fy_parse_document_destroy(parser.get(), document);
  }

  // One walk over the tree under node: fails when an alias leads nowhere
  // (libfyaml leaves an alias to an unknown anchor dangling), and gives each
  // single-quoted scalar its value read from text. Aliases are not followed,
  // so each node is visited once; nesting depth is bounded by the parser's
  // own depth limit.
  std::optional<std::string> finish_tree(fy_node* node, std::string_view text);
};

Result<Document, std::string> Document::parse(std::string_view text) {
  if (const auto at = explicit_key_with_tab(text)) {
    return fail("explicit keys (`?`) in a text that holds tab characters are not supported" + where(at));
  }
  auto parts = std::make_shared<Parts>();

  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;  // nothing goes to stderr: logging does not exist yet
  diag_cfg.output_fn = &Diagnostics::capture;
  diag_cfg.user = &parts->captured;
  diag_cfg.level = FYET_ERROR;
  diag_cfg.colorize = false;
  parts->diag.reset(fy_diag_create(&diag_cfg));
  if (!parts->diag) return fail(std::string("cannot set up the YAML reader"));
  fy_diag_set_collect_errors(parts->diag.get(), true);

  fy_parse_cfg parse_cfg{};
  // Duplicate keys stay errors (libfyaml's default). The document is not
  // "resolved": resolution copies every alias target in place, which lets a
  // few lines of nested aliases grow to gigabytes.
  parse_cfg.flags = FYPCF_QUIET;
  parse_cfg.diag = parts->diag.get();
  parts->parser.reset(fy_parser_create(&parse_cfg));
  if (!parts->parser) return fail(std::string("cannot set up the YAML reader"));
  if (fy_parser_set_string(parts->parser.get(), text.data(), text.size()) != 0) {
    return fail(std::string("cannot set up the YAML reader"));
  }

  fy_parser* parser = parts->parser.get();
  parts->document = fy_parse_load_document(parser);
  if (parts->document == nullptr) {
    if (fy_parser_get_stream_error(parser)) return fail(first_error(parts->diag.get(), parts->captured));
    return Document(std::move(parts), nullptr);  // an empty stream
  }

  fy_document_state* state = fy_document_get_document_state(parts->document);
  if (fy_document_state_version_explicit(state)) {
    const fy_version* v = fy_document_state_version(state);
    if (v->major != 1 || (v->minor != 1 && v->minor != 2)) {
      return fail(fmt::format("unsupported YAML version {}.{}", v->major, v->minor));
    }
  }

  if (fy_document* next = fy_parse_load_document(parser)) {
    fy_parse_document_destroy(parser, next);
    return fail(std::string("the configuration must be a single YAML document, found more than one"));
  }
  if (fy_parser_get_stream_error(parser)) return fail(first_error(parts->diag.get(), parts->captured));

  fy_node* root = fy_document_root(parts->document);
  if (auto dangling = parts->finish_tree(root, text)) return fail(std::move(*dangling));
  return Document(std::move(parts), root);
}

std::optional<std::string> Document::Parts::finish_tree(fy_node* node, std::string_view text) {
  if (node == nullptr) return std::nullopt;
  switch (fy_node_get_type(node)) {
    case FYNT_SCALAR: {
      if (fy_node_is_alias(node)) {
        if (fy_node_resolve_alias(node) != nullptr) return std::nullopt;
        size_t len = 0;
        const char* name = fy_node_get_scalar(node, &len);
        return fmt::format("unknown anchor `{}`{}", std::string_view(name, len), where(position_of(node)));
      }
      if (fy_node_get_style(node) != FYNS_SINGLE_QUOTED) return std::nullopt;
      // The token's marks span the text between the quotes.
      fy_token* token = fy_node_get_scalar_token(node);
      const fy_mark* start = token ? fy_token_start_mark(token) : nullptr;
      const fy_mark* end = token ? fy_token_end_mark(token) : nullptr;
      if (start == nullptr || end == nullptr || start->input_pos > end->input_pos || end->input_pos > text.size()) {
        return std::nullopt;
      }
      unquoted.push_back(unquote_single(text.substr(start->input_pos, end->input_pos - start->input_pos)));
      fy_node_set_meta(node, &unquoted.back());
      return std::nullopt;
    }
    case FYNT_SEQUENCE: {
      void* iter = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
        if (auto e = finish_tree(item, text)) return e;
      }
      return std::nullopt;
    }
    case FYNT_MAPPING: {
      void* iter = nullptr;
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
        if (auto e = finish_tree(fy_node_pair_key(pair), text)) return e;
        if (auto e = finish_tree(fy_node_pair_value(pair), text)) return e;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string_view scalar_text(fy_node* node) noexcept {
  if (const void* meta = fy_node_get_meta(node)) return *static_cast<const std::string*>(meta);
  size_t len = 0;
  const char* text = fy_node_get_scalar(node, &len);
  return text ? std::string_view(text, len) : std::string_view();
}

fy_node* resolve(fy_node* node) noexcept {
  if (node != nullptr && fy_node_is_alias(node)) return fy_node_resolve_alias(node);
  return node;
}

std::optional<Position> position_of(fy_node* node) noexcept {
  if (node == nullptr || !fy_node_is_scalar(node)) return std::nullopt;
  fy_token* token = fy_node_get_scalar_token(node);
  if (token == nullptr) return std::nullopt;
  const fy_mark* mark = fy_token_start_mark(token);
  if (mark == nullptr || mark->line < 0) return std::nullopt;
  return Position{mark->line + 1, mark->column + 1};
}

std::string where(std::optional<Position> position) {
  if (!position) return {};
  return fmt::format(" at line {} column {}", position->line, position->column);
}

}  // namespace brenvik::yaml

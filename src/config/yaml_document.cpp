#include "config/yaml_document.hpp"

#include <libfyaml.h>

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

// A whole-tree check that every alias leads to a node. libfyaml leaves an
// alias to an unknown anchor in the tree as a dangling reference. Aliases
// are not followed, so each node is visited once; nesting depth is bounded
// by the parser's own depth limit.
std::optional<std::string> find_dangling_alias(fy_node* node) {
  if (node == nullptr) return std::nullopt;
  switch (fy_node_get_type(node)) {
    case FYNT_SCALAR:
      if (fy_node_is_alias(node) && fy_node_resolve_alias(node) == nullptr) {
        size_t len = 0;
        const char* name = fy_node_get_scalar(node, &len);
        return fmt::format("unknown anchor `{}`{}", std::string_view(name, len),
                           where(position_of(node)));
      }
      return std::nullopt;
    case FYNT_SEQUENCE: {
      void* iter = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
        if (auto e = find_dangling_alias(item)) return e;
      }
      return std::nullopt;
    }
    case FYNT_MAPPING: {
      void* iter = nullptr;
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
        if (auto e = find_dangling_alias(fy_node_pair_key(pair))) return e;
        if (auto e = find_dangling_alias(fy_node_pair_value(pair))) return e;
      }
      return std::nullopt;
    }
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

  ~Parts() {
    if (document != nullptr) fy_parse_document_destroy(parser.get(), document);
  }
};

Result<Document, std::string> Document::parse(std::string_view text) {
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
  if (auto dangling = find_dangling_alias(root)) return fail(std::move(*dangling));
  return Document(std::move(parts), root);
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

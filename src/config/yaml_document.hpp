#pragma once
// A YAML stream of at most one document, parsed with libfyaml and kept as
// its node tree. Aliases are left in place (never copied out), so a document
// full of nested aliases costs no more memory than its text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

struct fy_node;

namespace brenvik::yaml {

// A place in the text, 1-based.
struct Position {
  int line;
  int column;
};

class Document {
 public:
  // Fails with a message ("duplicate key at line 4 column 3") when the text
  // is not well-formed YAML, holds more than one document, declares a YAML
  // version other than 1.1 or 1.2, or uses an alias whose anchor is unknown.
  static Result<Document, std::string> parse(std::string_view text);

  // The root node; null when the stream holds no document at all.
  fy_node* root() const noexcept { return root_; }

 private:
  struct Parts;
  explicit Document(std::shared_ptr<Parts> parts, fy_node* root) noexcept
      : parts_(std::move(parts)), root_(root) {}
  std::shared_ptr<Parts> parts_;
  fy_node* root_ = nullptr;
};

// The node an alias stands for (following chains of aliases), or the node
// itself when it is none. Null for an alias that leads nowhere.
fy_node* resolve(fy_node* node) noexcept;

// A scalar node's value, valid while its document lives. Single-quoted
// scalars are read by this module (see the parser), the rest by libfyaml.
std::string_view scalar_text(fy_node* node) noexcept;

// Where a node starts in the text, when libfyaml kept its token: scalars and
// aliases do, mappings, sequences and empty values do not.
std::optional<Position> position_of(fy_node* node) noexcept;

// " at line L column C", or nothing without a position.
std::string where(std::optional<Position> position);

}  // namespace brenvik::yaml

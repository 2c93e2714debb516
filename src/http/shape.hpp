// The declared shape of a JSON answer (or of a form), for the API document: each
// feature declares its answers next to its request records, so the document is
// built from the same place the handlers write them.
#pragma once
#include <string_view>
#include <vector>

namespace tw::http {

enum class ShapeType { String, Integer, Number, Bool, Object, Array, Any, File };

struct Shape;

struct ShapeMember {
  std::string_view json;  // the member's JSON key (or the form field's name)
  ShapeType type = ShapeType::String;
  std::string_view description = {};
  bool always = true;     // present in every answer (required, for a form)
  bool nullable = false;  // may be JSON null
  const Shape* of = nullptr;  // Object: its shape; Array: its items' shape
  ShapeType items = ShapeType::Any;  // Array without a shape: the items' type
};

struct Shape {
  std::string_view name;  // the schema's name in the document
  std::string_view description;
  std::vector<ShapeMember> members;
  bool open = false;  // members beyond the declared ones may appear
};

}  // namespace tw::http

#include "core/rules/log_shape.hpp"

namespace tarnwick::finder {

static_assert(LogShape::kMaxHidden > 0);

LogShape log_shape(const LogMessage& message) {
  LogShape shape{{""}, {}};
  bool in_hidden = false;  // the last piece went to shape.hidden.back()
  for (const LogPart& part : message) {
    if (part.is_private) {
      if (!in_hidden && shape.hidden.size() < LogShape::kMaxHidden) shape.hidden.emplace_back();
      shape.hidden.back() += part.text;
      in_hidden = true;
    } else {
      if (in_hidden && shape.shown.size() == shape.hidden.size()) shape.shown.emplace_back();
      shape.shown.back() += part.text;
      in_hidden = false;
    }
  }
  if (shape.shown.size() == shape.hidden.size()) shape.shown.emplace_back();
  return shape;
}

std::string redacted(const LogShape& shape) {
  std::string text = shape.shown.front();
  for (std::size_t i = 0; i < shape.hidden.size(); ++i) text += "<private>" + shape.shown[i + 1];
  return text;
}

}  // namespace tarnwick::finder

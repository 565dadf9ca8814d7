/*
 * Builds and words render failures: message puts a fixed prefix before source_message, which gives
 * the nested error's full message or the formatting text, so one level of nesting shows the prefix
 * twice.
 */
#include "templates/render_error.hpp"

namespace qorin::templates::render_error {

RenderError RenderError::formatting() { return RenderError(); }

RenderError RenderError::nested(RenderError inner) {
  RenderError e;
  e.nested_ = std::make_shared<const RenderError>(std::move(inner));
  return e;
}

std::string RenderError::source_message() const {
  if (nested_) return nested_->message();
  return "formatting error: an error occurred when formatting an argument";
}

std::string RenderError::message() const {
  return "failed to render the template: " + source_message();
}

}  // namespace qorin::templates::render_error

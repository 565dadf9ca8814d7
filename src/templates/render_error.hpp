// The one error of every template render.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace qorin::templates::render_error {

// A render writes only into an in-memory text, so the only ways it fails are
// the text itself failing to grow (a formatting failure) or a nested render
// failing (a site file carries the failure of its TLS server block).
class RenderError {
 public:
  static RenderError formatting();
  static RenderError nested(RenderError inner);

  // The display text callers put into their own errors.
  std::string message() const;
  // The display text of the carried error (the "source").
  std::string source_message() const;
  // The nested render's error when this one carries one, else null.
  const RenderError* nested_error() const { return nested_.get(); }

 private:
  RenderError() = default;
  std::shared_ptr<const RenderError> nested_;
};

}  // namespace qorin::templates::render_error

namespace qorin::templates {

using render_error::RenderError;
template <class T>
using RenderResult = core::Result<T, RenderError>;

// Runs `body` (which appends to a text) and turns a failure to grow the text
// into a RenderError, so that no exception leaves a render.
template <class F>
RenderResult<std::string> render_text(F&& body) {
  try {
    std::string out;
    body(out);
    return out;
  } catch (const std::exception&) {
    return core::Err{RenderError::formatting()};
  }
}

}  // namespace qorin::templates

#pragma once
// Rows of the validation tables: a text and what parsing it gives, the
// accepted value's text or the refusal's message.

#include <string>

namespace qorin::core::validation {

struct Case {
  std::string text;
  std::string outcome;  // the value's text when accepted, else the message
};

// The accepted text or the error's message, for one table row.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string(r->as_str()) : r.error().message();
}

}  // namespace qorin::core::validation

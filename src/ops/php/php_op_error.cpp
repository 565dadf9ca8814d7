/*
 * Turns failures into the PHP operations' own error and that error into text. from_safe_write
 * sorts a failed transactional write into one of three variants, and message later picks the
 * sentence for whichever variant is held. Carried output is appended as it stands, so a multi-line
 * validator report stays multi-line in the message.
 */
#include "ops/php/php_op_error.hpp"

namespace qorin::ops::php {

PhpOpError PhpOpError::from_safe_write(const safe_write::SafeWriteError& error) {
  // Validation, Reload and Write without a qualifier are this class's structs, not those of
  // SafeWriteError; the implicit constructor wraps them on return.
  if (const auto* v = error.get_if<safe_write::SafeWriteError::Validation>()) {
    return Validation{v->text};
  }
  if (const auto* r = error.get_if<safe_write::SafeWriteError::Reload>()) return Reload{r->text};
  return Write{error.message()};
}

std::string PhpOpError::message() const {
  // One overload per alternative: a variant added to the list without one here stops std::visit
  // from compiling. Their order is free, as the type alone selects.
  struct Text {
    std::string operator()(const UnsupportedVersion& e) const {
      return "PHP " + e.version + " is not a supported version";
    }
    std::string operator()(const NotInstalled& e) const {
      return "PHP " + e.version + " is not installed on this host";
    }
    std::string operator()(const SettingNotAllowed& e) const {
      return "`" + e.name + "` is not a setting a customer may change";
    }
    std::string operator()(const InvalidValue& e) const {
      return "`" + e.value + "` is not a valid value for `" + e.name + "`";
    }
    // The value is shown as the request wrote it but the maximum as a plain number: "`1G` exceeds
    // the maximum of 536870912 allowed for `memory_limit`".
    std::string operator()(const ExceedsMaximum& e) const {
      return "`" + e.value + "` exceeds the maximum of " + std::to_string(e.maximum) +
             " allowed for `" + e.name + "`";
    }
    std::string operator()(const ControlCharacter& e) const {
      return "the value of `" + e.name + "` cannot contain a control character";
    }
    // Both ends belong to the range: with limits 1 and 256, a budget of 256 is inside and 257
    // outside.
    std::string operator()(const WorkerBudget& e) const {
      return "a worker budget of " + std::to_string(e.value) + " is outside " +
             std::to_string(e.lowest) + "..=" + std::to_string(e.highest);
    }
    std::string operator()(const WorkerConnections& e) const {
      return "a worker budget of " + std::to_string(e.value) + " is more than the " +
             std::to_string(e.connections) +
             " database connections each database user of the account is assured of";
    }
    std::string operator()(const Render& e) const {
      return "failed to render the php-fpm pool: " + e.text;
    }
    std::string operator()(const Validation& e) const {
      return "php-fpm validation failed: " + e.output;
    }
    std::string operator()(const Reload& e) const { return "php-fpm reload failed: " + e.output; }
    std::string operator()(const Write& e) const {
      return "failed to write the php-fpm pool: " + e.text;
    }
    std::string operator()(const PackageManager& e) const {
      return "the package manager failed: " + e.text;
    }
    std::string operator()(const EnableService& e) const {
      return "could not enable the php-fpm service: " + e.text;
    }
    std::string operator()(const Busy& e) const {
      return "another operation for account `" + e.account + "` is already running";
    }
  };
  return std::visit(Text{}, value_);
}

}  // namespace qorin::ops::php

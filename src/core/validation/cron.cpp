/*
 * Parses the text of a cron entry's schedule, command, environment variables and id into value
 * objects, or returns an error struct whose message() builds the sentence to show. A schedule
 * passes through parse_cron_field once per field; that splits the text at commas and gives the
 * items to parse_item, which reads numbers through parse_number. Variables also travel the other
 * way: cron_variable_line writes a parsed name and value as a crontab line, and
 * written_variable_value undoes its quoting. The order of checks matters, since later ones read or
 * decode text that earlier ones have shown to be non-empty or valid UTF-8.
 */
#include "core/validation/cron.hpp"

#include <optional>

#include "core/validation/uuid_text.hpp"

namespace qorin::core::validation {

namespace {

using SKind = CronScheduleError::Kind;

CronScheduleError field_error(const CronField& field, SKind kind) {
  CronScheduleError e;
  e.kind = kind;
  e.field = std::string(field.name);
  return e;
}

CronScheduleError item_error(const CronField& field, SKind kind, std::string_view text) {
  auto e = field_error(field, kind);
  // The text is copied, so the error does not depend on the lifetime of the view it was cut from.
  e.text = std::string(text);
  return e;
}

// A number inside a field: 1 to 3 ASCII digits without a leading zero.
Result<std::uint16_t, CronScheduleError> parse_number(const CronField& field,
                                                      std::string_view text) {
  if (text.empty() || text.size() >= 4) return Err{item_error(field, SKind::InvalidItem, text)};
  // Runs before the digit test, so "0x" is reported as a leading zero and not as an invalid item.
  // A lone "0" passes because of the size test.
  if (text.size() >= 2 && text.front() == '0') {
    return Err{item_error(field, SKind::LeadingZero, text)};
  }
  std::uint16_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return Err{item_error(field, SKind::InvalidItem, text)};
    value = static_cast<std::uint16_t>(value * 10 + (ch - '0'));
  }
  return value;
}

// Applies the field's inclusive bounds to single numbers and range ends. Steps go to parse_number
// directly, because they have a limit of their own.
Result<std::uint16_t, CronScheduleError> bounded(const CronField& field, std::string_view text) {
  auto n = parse_number(field, text);
  if (!n) return n;
  // "0" fails for day of month, whose lowest is 1, and "7" fails for day of week, whose highest is
  // 6.
  if (*n < field.lowest || *n > field.highest) {
    auto e = field_error(field, SKind::OutOfRange);
    e.value = *n;
    e.lowest = field.lowest;
    e.highest = field.highest;
    return Err{std::move(e)};
  }
  return n;
}

// Splits the item at its first slash, judges the part before it, then the step. "10-20/5" gives
// the range "10-20" and the step "5". Without a slash, find returns npos and substr(0, npos) is
// the whole item.
Result<void, CronScheduleError> parse_item(const CronField& field, std::string_view item) {
  if (item.empty()) return Err{field_error(field, SKind::Empty)};
  const auto slash = item.find('/');
  const auto range = item.substr(0, slash);
  std::optional<std::string_view> step;
  if (slash != std::string_view::npos) step = item.substr(slash + 1);

  if (range != "*") {
    // Only the first dash splits, so "1-5-7" leaves "5-7" as the end, which fails the digit test.
    const auto dash = range.find('-');
    if (dash != std::string_view::npos) {
      auto start = bounded(field, range.substr(0, dash));
      if (!start) return Err{std::move(start).error()};
      auto end = bounded(field, range.substr(dash + 1));
      if (!end) return Err{std::move(end).error()};
      // Equal ends such as "5-5" are accepted. Ranges do not wrap: the hours "22-2" are refused
      // and have to be written "22-23,0-2".
      if (*start > *end) {
        auto e = field_error(field, SKind::BackwardsRange);
        e.start = *start;
        e.end = *end;
        return Err{std::move(e)};
      }
    } else {
      // The number is judged before the step is looked at, so "99/5" for minutes reports
      // OutOfRange, while "5/10" reports InvalidItem with the whole item.
      auto single = bounded(field, range);
      if (!single) return Err{std::move(single).error()};
      // A step follows only "*" or a range.
      if (step) return Err{item_error(field, SKind::InvalidItem, item)};
      return {};
    }
  }
  if (step) {
    auto n = parse_number(field, *step);
    if (!n) return Err{std::move(n).error()};
    if (*n == 0) return Err{field_error(field, SKind::ZeroStep)};
    if (*n > field.largest_step()) {
      auto e = field_error(field, SKind::StepTooLarge);
      e.span = field.largest_step();
      return Err{std::move(e)};
    }
  }
  return {};
}

// Cron entries are text: a byte that is not UTF-8 is refused in the place
// of a control character.
text::FirstControl first_control(std::string_view text) {
  return text::first_control_or_invalid(text);
}

// Works on code points because white space such as U+00A0 takes two bytes, C2 A0, and the byte A0
// also occurs inside other characters. Invalid bytes are stepped over, not reported.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = text::decode_at(text, i);
    if (cp.valid && text::is_white_space(cp.value)) return true;
    i += cp.size;
  }
  return false;
}

// The last code point of a valid UTF-8 text.
char32_t last_code_point(std::string_view text) {
  // The text must not be empty, or this subtraction wraps around. The loop then walks back over
  // continuation bytes (10xxxxxx) to the lead byte: in 61 C3 A9 it moves from A9 to C3, which
  // decodes as U+00E9.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return text::decode_at(text, start).value;
}

// Callers must already have dealt with empty text and refused invalid UTF-8, because both ends are
// decoded here without a test. White space further inside is not looked at.
bool white_space_at_an_end(std::string_view text) {
  return text::is_white_space(text::decode_at(text, 0).value) ||
         text::is_white_space(last_code_point(text));
}

}  // namespace

// Reads only the members that belong to the current kind. A kind added without a case here would
// fall through to an empty message.
std::string CronScheduleError::message() const {
  const std::string f = field;
  switch (kind) {
    case SKind::Empty: return "the " + f + " field cannot be empty";
    case SKind::TooLong:
      return "the " + f + " field cannot exceed " + std::to_string(limit) + " characters";
    case SKind::ControlCharacter:
      return "the " + f + " field cannot contain `" + text::char_literal(character) + "`";
    case SKind::WhiteSpace: return "the " + f + " field cannot contain whitespace";
    // The member named text does not hide the namespace here, because lookup of a name before "::"
    // ignores data members.
    case SKind::InvalidItem: return "`" + text::lossy(text) + "` is not a valid " + f + " item";
    case SKind::OutOfRange:
      return "`" + std::to_string(value) + "` is outside the " + std::to_string(lowest) + "-" +
             std::to_string(highest) + " range the " + f + " field allows";
    case SKind::BackwardsRange:
      return "the " + f + " range `" + std::to_string(start) + "-" + std::to_string(end) +
             "` runs backwards";
    case SKind::LeadingZero:
      return "the " + f + " field cannot pad `" + text::lossy(text) + "` with a leading zero";
    case SKind::StepTooLarge: return "the " + f + " step cannot exceed " + std::to_string(span);
    case SKind::ZeroStep: return "the " + f + " step must be at least 1";
  }
  return {};
}

Result<void, CronScheduleError> parse_cron_field(const CronField& field, std::string_view text) {
  if (text.empty()) return Err{field_error(field, SKind::Empty)};
  if (text.size() > CronSchedule::kMaxFieldBytes) {
    auto e = field_error(field, SKind::TooLong);
    e.limit = CronSchedule::kMaxFieldBytes;
    return Err{std::move(e)};
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = text::decode_at(text, i);
    // Tab and newline are both control characters and white space; running this loop first reports
    // them as ControlCharacter, with the character itself. Invalid bytes pass here and are refused
    // by parse_item, since no form of item can hold them.
    if (cp.valid && text::is_control(cp.value)) {
      auto e = field_error(field, SKind::ControlCharacter);
      e.character = cp.value;
      return Err{std::move(e)};
    }
    i += cp.size;
  }
  if (has_white_space(text)) return Err{field_error(field, SKind::WhiteSpace)};
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const auto item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    QORIN_TRY_VOID(parse_item(field, item));
    if (comma == std::string_view::npos) break;
    // After a trailing comma, start equals the text's size, where substr still gives an empty
    // view. So "1," is refused as Empty, just as "1,,2" is.
    start = comma + 1;
  }
  return {};
}

Result<CronSchedule, CronScheduleError> CronSchedule::parse(std::string_view minute,
                                                            std::string_view hour,
                                                            std::string_view day_of_month,
                                                            std::string_view month,
                                                            std::string_view day_of_week) {
  const std::array<std::string_view, 5> texts{minute, hour, day_of_month, month, day_of_week};
  // Texts and kCronFields are paired by index, so the array above must keep the table's order, or
  // a field would be checked against another's bounds.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    QORIN_TRY_VOID(parse_cron_field(kCronFields[i], texts[i]));
  }
  return CronSchedule({std::string(minute), std::string(hour), std::string(day_of_month),
                       std::string(month), std::string(day_of_week)});
}

std::string CronSchedule::to_string() const {
  std::string out;
  for (const auto& f : fields_) {
    // parse refuses empty fields, so out is empty only before the first one and no separator is
    // lost.
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string CronCommandError::message() const {
  switch (kind) {
    case Kind::Empty: return "a cron command cannot be empty";
    case Kind::TooLong: return "a cron command cannot exceed " + std::to_string(limit) + " bytes";
    case Kind::ControlCharacter:
      return "a cron command cannot contain `" + text::char_literal(character) + "`";
    case Kind::WhiteSpace: return "a cron command cannot begin or end with whitespace";
  }
  return {};
}

Result<CronCommand, CronCommandError> CronCommand::parse(std::string_view text) {
  using Kind = CronCommandError::Kind;
  if (text.empty()) return Err{CronCommandError{Kind::Empty, 0, 0}};
  if (text.size() > kMaxBytes) return Err{CronCommandError{Kind::TooLong, kMaxBytes, 0}};
  // Must precede the white-space test, which relies on valid UTF-8. The found flag is tested
  // instead of the value, because a NUL byte is found with value 0.
  if (const auto c = first_control(text); c.found) {
    return Err{CronCommandError{Kind::ControlCharacter, 0, c.value}};
  }
  // Tabs and newlines have been refused by now, so this catches the plain space and wider ones
  // such as U+00A0 or U+3000.
  if (white_space_at_an_end(text)) return Err{CronCommandError{Kind::WhiteSpace, 0, 0}};
  return CronCommand(std::string(text));
}

std::string EnvVarNameError::message() const {
  switch (kind) {
    case Kind::Empty: return "an environment variable name cannot be empty";
    case Kind::TooLong:
      return "an environment variable name cannot exceed " + std::to_string(limit) +
             " characters";
    case Kind::Character:
      return "an environment variable name cannot contain `" + text::char_literal(character) +
             "`";
    case Kind::LeadingDigit: return "an environment variable name cannot begin with a digit";
    case Kind::Reserved:
      return "`" + text::lossy(name) + "` is reserved by the agent and cannot be set";
  }
  return {};
}

Result<EnvVarName, EnvVarNameError> EnvVarName::parse(std::string_view text) {
  using Kind = EnvVarNameError::Kind;
  EnvVarNameError e;
  // A new error already has the kind Empty, so this result depends on the default in the struct.
  if (text.empty()) return Err{e};
  if (text.size() > kMaxBytes) {
    e.kind = Kind::TooLong;
    e.limit = kMaxBytes;
    return Err{e};
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = text::decode_at(text, i);
    const char32_t c = cp.value;
    // Lowercase letters are refused as well. Decoding lets a message show a whole refused
    // character, such as U+00C9, and not just its first byte.
    if (!cp.valid || !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      e.kind = Kind::Character;
      e.character = c;
      return Err{e};
    }
    i += cp.size;
  }
  // Runs after the character loop, so "1a" is reported for its "a" and "1A" for its leading digit.
  if (text.front() >= '0' && text.front() <= '9') {
    e.kind = Kind::LeadingDigit;
    return Err{e};
  }
  if (text == "SHELL" || text == "MAILTO") {
    e.kind = Kind::Reserved;
    e.name = std::string(text);
    return Err{e};
  }
  return EnvVarName(std::string(text));
}

std::string EnvVarValueError::message() const {
  switch (kind) {
    case Kind::TooLong:
      return "an environment variable value cannot exceed " + std::to_string(limit) + " bytes";
    case Kind::WhiteSpace:
      return "an environment variable value cannot begin or end with whitespace";
    case Kind::Wrapped:
      return std::string("an environment variable value cannot be wrapped in `") + quote +
             "`, which cron strips";
    case Kind::ControlCharacter:
      return "an environment variable value cannot contain `" + text::char_literal(character) +
             "`";
    case Kind::Percent:
      return "an environment variable value cannot contain `%`, which cron rewrites into a "
             "newline";
  }
  return {};
}

Result<EnvVarValue, EnvVarValueError> EnvVarValue::parse(std::string_view text) {
  using Kind = EnvVarValueError::Kind;
  EnvVarValueError e;
  if (text.size() > kMaxBytes) {
    e.kind = Kind::TooLong;
    e.limit = kMaxBytes;
    return Err{e};
  }
  if (const auto c = first_control(text); c.found) {
    e.kind = Kind::ControlCharacter;
    e.character = c.value;
    return Err{e};
  }
  if (text.find('%') != std::string_view::npos) {
    e.kind = Kind::Percent;
    return Err{e};
  }
  // An empty value is allowed, and has to return here because the tests below read the first and
  // last characters.
  if (text.empty()) return EnvVarValue(std::string());
  if (white_space_at_an_end(text)) {
    e.kind = Kind::WhiteSpace;
    return Err{e};
  }
  // The size test keeps a lone quote, which is both first and last, from counting as a pair. It is
  // accepted, and cron_variable_line wraps it in the other quote.
  if (text.size() >= 2 && text.front() == text.back() &&
      (text.front() == '"' || text.front() == '\'')) {
    e.kind = Kind::Wrapped;
    e.quote = text.front();
    return Err{e};
  }
  return EnvVarValue(std::string(text));
}

std::string CronVariableError::message() const {
  switch (kind) {
    case Kind::Unquotable:
      return "the value of `" + name + "` begins with `" + quote + "` and also holds `" + other +
             "`, so cron cannot read it back";
    case Kind::TooLong:
      return "the line of `" + name + "` would be " + std::to_string(length) + " bytes, over the " +
             std::to_string(limit) + " bytes cron reads back";
  }
  return {};
}

// The value's first character picks the form: a"b is written as NAME=a"b, while "a becomes
// NAME='"a'. A quote that is not at the start needs no wrapping.
Result<std::string, CronVariableError> cron_variable_line(const EnvVarName& name,
                                                          const EnvVarValue& value) {
  const std::string_view text = value.as_str();
  std::string line = name.str();
  line.push_back('=');
  if (text.empty()) {
    line.append("\"\"");
  } else if (text.front() == '"' || text.front() == '\'') {
    const char other = text.front() == '"' ? '\'' : '"';
    if (text.find(other) != std::string_view::npos) {
      CronVariableError e;
      e.kind = CronVariableError::Kind::Unquotable;
      e.name = name.str();
      e.quote = text.front();
      e.other = other;
      return Err{std::move(e)};
    }
    line.push_back(other);
    line.append(text);
    line.push_back(other);
  } else {
    line.append(text);
  }
  // Measured on the finished line, as the separate limits on name and value are not enough: 64 + 1
  // + 934 is 999 bytes, one too many. When the value is wrapped, a 64-byte name leaves room for
  // 931 bytes of it.
  if (line.size() > kCronVariableLineMax) {
    CronVariableError e;
    e.kind = CronVariableError::Kind::TooLong;
    e.name = name.str();
    e.length = line.size();
    e.limit = kCronVariableLineMax;
    return Err{std::move(e)};
  }
  return line;
}

// Reverses the quoting of cron_variable_line: '"a' gives back "a, and "" gives the empty value.
// The result goes through EnvVarValue::parse, so text read back meets the same rules as new input.
Result<EnvVarValue, EnvVarValueError> written_variable_value(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    const std::string_view inside = text.substr(1, text.size() - 2);
    // A further quote of the same kind inside means the outer two are not taken off. "a"b" then
    // goes to parse whole and is refused as Wrapped.
    if (inside.find(text.front()) == std::string_view::npos) return EnvVarValue::parse(inside);
  }
  return EnvVarValue::parse(text);
}

std::string CronEntryIdError::message() const {
  switch (kind) {
    case Kind::WrongLength:
      return "a cron entry id is exactly " + std::to_string(expected) + " bytes, not " +
             std::to_string(actual);
    case Kind::Hyphen: return "a cron entry id has hyphens only at positions 8, 13, 18 and 23";
    case Kind::Character:
      return "a cron entry id holds only lowercase hexadecimal digits, not `" +
             text::char_literal(character) + "`";
  }
  return {};
}

Result<CronEntryId, CronEntryIdError> CronEntryId::parse(std::string_view text) {
  using Kind = CronEntryIdError::Kind;
  const auto check = uuid_text::check(text);
  switch (check.fault) {
    case uuid_text::Fault::None: break;
    case uuid_text::Fault::WrongLength:
      return Err{CronEntryIdError{Kind::WrongLength, uuid_text::kLength, check.actual, 0}};
    // The unused expected member is given 36, its default, so that the defaulted == finds this
    // error equal to one where only the kind was set.
    case uuid_text::Fault::Hyphen: return Err{CronEntryIdError{Kind::Hyphen, 36, 0, 0}};
    case uuid_text::Fault::Character:
      return Err{CronEntryIdError{Kind::Character, 36, 0, check.character}};
  }
  return CronEntryId(std::string(text));
}

}  // namespace qorin::core::validation

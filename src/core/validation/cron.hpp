// The parts of a managed cron entry: its schedule, command, environment
// variables and id. The cron area also reads its own crontab section back
// through these types, so they accept exactly what the agent writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/validation/error.hpp"

namespace qorin::core::validation {

// One of the five schedule fields: its name in messages and its bounds.
struct CronField {
  std::string_view name;
  std::uint8_t lowest;
  std::uint8_t highest;
  std::uint16_t largest_step() const { return static_cast<std::uint16_t>(highest - lowest); }
};

inline constexpr std::array<CronField, 5> kCronFields{{
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day of month", 1, 31},
    {"month", 1, 12},
    {"day of week", 0, 6},
}};

struct CronScheduleError {
  enum class Kind {
    Empty,
    TooLong,
    ControlCharacter,
    WhiteSpace,
    InvalidItem,
    OutOfRange,
    BackwardsRange,
    LeadingZero,
    StepTooLarge,
    ZeroStep,
  };
  Kind kind = Kind::Empty;
  std::string field;        // every case: the field's name
  std::size_t limit = 0;    // TooLong
  char32_t character = 0;   // ControlCharacter
  std::string text;         // InvalidItem, LeadingZero: the item or number text
  std::uint16_t value = 0;  // OutOfRange
  std::uint8_t lowest = 0, highest = 0;  // OutOfRange
  std::uint16_t start = 0, end = 0;      // BackwardsRange
  std::uint16_t span = 0;                // StepTooLarge
  std::string message() const;
  bool operator==(const CronScheduleError&) const = default;
};

// Five fields, each a comma list of items: "*", a number, or a range
// "a-b"; "*" and ranges may carry "/step". Kept exactly as given.
class CronSchedule {
 public:
  static constexpr std::size_t kMaxFieldBytes = 256;

  static Result<CronSchedule, CronScheduleError> parse(std::string_view minute,
                                                       std::string_view hour,
                                                       std::string_view day_of_month,
                                                       std::string_view month,
                                                       std::string_view day_of_week);

  const std::string& minute() const { return fields_[0]; }
  const std::string& hour() const { return fields_[1]; }
  const std::string& day_of_month() const { return fields_[2]; }
  const std::string& month() const { return fields_[3]; }
  const std::string& day_of_week() const { return fields_[4]; }
  const std::array<std::string, 5>& fields() const { return fields_; }

  // The five fields joined by single spaces: the schedule of a crontab line.
  std::string to_string() const;

  bool operator==(const CronSchedule&) const = default;

 private:
  explicit CronSchedule(std::array<std::string, 5> fields) : fields_(std::move(fields)) {}
  std::array<std::string, 5> fields_;
};

// One field's text checked against its table entry.
Result<void, CronScheduleError> parse_cron_field(const CronField& field, std::string_view text);

struct CronCommandError {
  enum class Kind { Empty, TooLong, ControlCharacter, WhiteSpace };
  Kind kind = Kind::Empty;
  std::size_t limit = 0;   // TooLong
  char32_t character = 0;  // ControlCharacter
  std::string message() const;
  bool operator==(const CronCommandError&) const = default;
};

// 1 to 4096 bytes, no control character, no white space at either end.
class CronCommand {
 public:
  static constexpr std::size_t kMaxBytes = 4096;
  static Result<CronCommand, CronCommandError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const CronCommand&) const = default;

 private:
  explicit CronCommand(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct EnvVarNameError {
  enum class Kind { Empty, TooLong, Character, LeadingDigit, Reserved };
  Kind kind = Kind::Empty;
  std::size_t limit = 0;   // TooLong
  char32_t character = 0;  // Character
  std::string name;        // Reserved
  std::string message() const;
  bool operator==(const EnvVarNameError&) const = default;
};

// 1 to 64 bytes of A-Z, 0-9 and "_", no leading digit, not SHELL or MAILTO.
class EnvVarName {
 public:
  static constexpr std::size_t kMaxBytes = 64;
  static Result<EnvVarName, EnvVarNameError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const EnvVarName&) const = default;
  std::strong_ordering operator<=>(const EnvVarName&) const = default;

 private:
  explicit EnvVarName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct EnvVarValueError {
  enum class Kind { TooLong, WhiteSpace, Wrapped, ControlCharacter, Percent };
  Kind kind = Kind::TooLong;
  std::size_t limit = 0;   // TooLong
  char quote = 0;          // Wrapped
  char32_t character = 0;  // ControlCharacter
  std::string message() const;
  bool operator==(const EnvVarValueError&) const = default;
};

// At most 934 bytes (may be empty), no control character, no "%", no white
// space at either end, not wrapped in a pair of quotes.
class EnvVarValue {
 public:
  static constexpr std::size_t kMaxBytes = 934;
  static Result<EnvVarValue, EnvVarValueError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const EnvVarValue&) const = default;

 private:
  explicit EnvVarValue(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Why a variable has no line that cron reads back as exactly its value.
struct CronVariableError {
  enum class Kind { Unquotable, TooLong };
  Kind kind = Kind::Unquotable;
  std::string name;
  char quote = 0, other = 0;          // Unquotable: the first character, the other quote
  std::size_t length = 0, limit = 0;  // TooLong: the line's bytes and the most cron keeps
  std::string message() const;
  bool operator==(const CronVariableError&) const = default;
};

// The environment line "NAME=value" written so that Debian's cron (and
// crontab, which refuses what cron could not read) gives the job exactly
// the value. Cron takes an unquoted value as it stands, but one that begins
// with a quote must end with the same quote, holding no other one: so the
// empty value is written as NAME="" (a bare NAME= is refused) and a value
// that begins with a quote is wrapped in the other quote. A value that
// begins with one quote and holds the other has no form at all
// (Unquotable). Cron keeps at most kCronVariableLineMax bytes of a line:
// the rest of an unquoted value is silently cut, a quoted one is refused
// (TooLong).
inline constexpr std::size_t kCronVariableLineMax = 998;
Result<std::string, CronVariableError> cron_variable_line(const EnvVarName& name,
                                                          const EnvVarValue& value);

// The value that the text after "=" of a written line stands for: the
// inside of a pair of the same quote holding no such quote, else the text
// itself; then EnvVarValue::parse of it.
Result<EnvVarValue, EnvVarValueError> written_variable_value(std::string_view text);

struct CronEntryIdError {
  enum class Kind { WrongLength, Hyphen, Character };
  Kind kind = Kind::WrongLength;
  std::size_t expected = 36, actual = 0;  // WrongLength
  char32_t character = 0;                 // Character
  std::string message() const;
  bool operator==(const CronEntryIdError&) const = default;
};

// A lowercase UUID text, 36 bytes.
class CronEntryId {
 public:
  static Result<CronEntryId, CronEntryIdError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const CronEntryId&) const = default;
  std::strong_ordering operator<=>(const CronEntryId&) const = default;

 private:
  explicit CronEntryId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace qorin::core::validation

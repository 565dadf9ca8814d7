// The daemon's one logging layer. Lines go to standard output:
//
//   2026-01-31T12:00:00.123456Z  INFO qorin_agent::server: agent listening socket=/run/qorin/agent.sock
//
// timestamp (UTC, microseconds), level, target, message, then each field as
// name=value, in the order given. No thread names, files or line numbers.
// Messages and values are written as they are, except that control
// characters and bytes that are not UTF-8 become visible escapes ("\n",
// "\t", "\x1b", "\u{9b}"), so one event is always exactly one line.
//
// The filter comes from QORIN_AGENT_LOG: a bare level ("debug") or
// comma-separated directives ("info,qorin_agent::server=debug"). A directive's
// target matches itself and every module below it ("qorin_agent" covers
// "qorin_agent::server"); the most specific directive decides. A value that is
// unset or does not parse gives "info". Colour escapes are written unless
// NO_COLOR is set to a non-empty value. Until init_from_env runs, the filter
// is "info" and lines are plain.
//
// Every line is written with one write(2) to descriptor 1, so nothing sits in
// a buffer when the process ends with _exit. A forked child must never log.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorin::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

// One filter directive: `target` empty means the default level.
struct Directive {
  std::string target;
  Level level;
};

// Parses a filter text; nothing when any directive does not parse.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

// Reads QORIN_AGENT_LOG and NO_COLOR. Called once, first thing in main.
void init_from_env();

// Sets the filter and colour directly (tests; init_from_env uses it too).
void configure(std::vector<Directive> directives, bool colour);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields);
// Formats one line exactly as emit writes it (without writing it).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        const Field* fields, std::size_t count, bool colour);
void flush();

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}

}  // namespace qorin::log

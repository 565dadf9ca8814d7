/*
 * Turns events into lines on descriptor 1, if the filter lets them through. parse_filter builds
 * the directives, configure stores them with the colour choice, and emit asks enabled, formats the
 * whole line in memory and hands it to write_all. The filter and the write have separate locks:
 * readers share the first, while the second lets one thread write at a time. Formatting happens
 * under neither, so a slow output does not hold up filter checks.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace qorin::log {

namespace {

struct State {
  std::shared_mutex mutex;
  std::vector<Directive> directives{{"", Level::Info}};
  // Plain until init_from_env decides: a process that never reads the
  // environment (a test binary) gets lines it can search as text.
  bool colour = false;
};

// A function-local static is built on first use, so an event logged during another file's static
// initialisation already finds the default filter.
State& state() {
  static State s;
  return s;
}

std::mutex g_write_mutex;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A directive's target covers the target itself and every module below it.
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.substr(0, directive.size()) != directive) return false;
  // The separator must follow directly: "qorin_agent" covers "qorin_agent::server" but not
  // "qorin_agents".
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Indexed by the numeric value of Level, as is the colour table, so both follow the enum's order.
// The padding makes names five characters wide and keeps targets aligned.
constexpr std::string_view kLevelNames[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColours[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m",
                                              "\x1b[35m"};

void write_all(std::string_view text) {
  std::lock_guard lock(g_write_mutex);
  // write may take just part of the text; the rest follows under the same lock, so lines from two
  // threads do not mix.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log writer
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One event is one line whatever a value holds: a server's error text or a
// file name from a home may carry a newline or a terminal escape, and written
// raw it would start a false line or repaint the operator's terminal. Control
// characters (C0, DEL, C1) and bytes that are not UTF-8 become visible escapes.
void append_escaped(std::string& out, std::string_view text) {
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f; };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      }
      ++i;
      continue;
    }
    core::text::CodePoint cp = core::text::decode_at(text, i);
    if (!cp.valid) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (cp.value < 0xa0) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp.value));
    } else {
      out.append(text.substr(i, cp.size));
    }
    i += cp.size;
  }
}

}  // namespace

// Empty parts are skipped, so "info,,qorin_agent::server=debug" gives two directives, but a text
// of commas alone gives nothing. One bad part rejects the whole text rather than leaving a filter
// half applied.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level first. Otherwise it is a target at Trace: "qorin_agent"
        // alone opens that module fully and, with no default directive beside it, silences other
        // targets.
        if (auto level = parse_level(part)) {
          out.push_back({"", *level});
        } else if (valid_target(part)) {
          out.push_back({std::string(part), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        out.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void configure(std::vector<Directive> directives, bool colour) {
  auto& s = state();
  // The exclusive lock waits for filter checks in progress, because enabled holds a pointer into
  // the vector replaced here.
  std::unique_lock lock(s.mutex);
  s.directives = std::move(directives);
  s.colour = colour;
}

void init_from_env() {
  std::vector<Directive> directives{{"", Level::Info}};
  if (const char* value = std::getenv("QORIN_AGENT_LOG")) {
    std::string_view text(value);
    if (core::text::is_valid_utf8(text)) {
      if (auto parsed = parse_filter(text)) directives = std::move(*parsed);
    }
  }
  const char* no_colour = std::getenv("NO_COLOR");
  configure(std::move(directives), no_colour == nullptr || *no_colour == '\0');
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::Off) return false;
  auto& s = state();
  std::shared_lock lock(s.mutex);
  const Directive* best = nullptr;
  for (const auto& d : s.directives) {
    if (!covers(d.target, target)) continue;
    // The most specific target decides; among equals the later one wins.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // No covering directive means Off. Lower numbers are more severe, so a limit of Info (3) passes
  // Warn (2) and stops Debug (4).
  Level limit = best ? best->level : Level::Off;
  return level <= limit;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        const Field* fields, std::size_t count, bool colour) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  gmtime_r(&now.tv_sec, &tm);
  auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                           now.tv_nsec / 1000);
  // Keeps the index inside both tables, whose first entries are blank: Off would be printed as
  // ERROR.
  int idx = std::clamp(static_cast<int>(level), 1, 5);
  std::string line;
  line.reserve(96 + message.size());
  if (colour) {
    line.append("\x1b[2m").append(stamp).append("\x1b[0m ");
    line.append(kLevelColours[idx]).append(kLevelNames[idx]).append("\x1b[0m ");
    line.append("\x1b[2m").append(target).append(":\x1b[0m ");
  } else {
    line.append(stamp).append(" ").append(kLevelNames[idx]).append(" ");
    line.append(target).append(": ");
  }
  append_escaped(line, message);
  for (std::size_t i = 0; i < count; ++i) {
    line.push_back(' ');
    if (colour) {
      line.append("\x1b[3m").append(fields[i].name).append("\x1b[0m\x1b[2m=\x1b[0m");
    } else {
      line.append(fields[i].name).push_back('=');
    }
    append_escaped(line, fields[i].value);
  }
  line.push_back('\n');
  return line;
}

// Filtering comes first, so a rejected event costs no formatting. The colour is copied under a
// second short lock, which is gone before the write; a configure between the two locks can change
// how the line looks but not whether it appears.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  bool colour;
  {
    std::shared_lock lock(state().mutex);
    colour = state().colour;
  }
  write_all(format_line(level, target, message, fields.begin(), fields.size(), colour));
}

void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields) {
  if (!enabled(level, target)) return;
  bool colour;
  {
    std::shared_lock lock(state().mutex);
    colour = state().colour;
  }
  write_all(format_line(level, target, message, fields.data(), fields.size(), colour));
}

// Log lines bypass stdio, so this pushes out text that other code printed through stdout; the
// write lock keeps it from landing inside a log line.
void flush() {
  std::lock_guard lock(g_write_mutex);
  std::fflush(stdout);
}

}  // namespace qorin::log

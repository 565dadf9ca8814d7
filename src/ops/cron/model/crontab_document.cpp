#include "ops/cron/model/crontab_document.hpp"

#include <algorithm>
#include <optional>

#include "core/text/white_space.hpp"
#include "ops/cron/installed_line.hpp"

namespace qorin::ops::cron {

namespace {

using core::validation::CronEntryId;
using core::validation::CronSchedule;
using core::validation::EnvVarName;
using core::validation::EnvVarValue;

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The lines of the text: split at every newline, dropping the one empty
// remainder after a final newline (so an empty line before it survives).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// The entry of a marker line and the cron line after it, when both are what
// the agent writes (beyond the schedule, the cron line is not examined).
std::optional<CronEntry> entry_pair(std::string_view marker, std::string_view cron_line) {
  marker = without_carriage_return(marker);
  if (!starts_with(marker, kEntryMarker)) return std::nullopt;
  auto id = CronEntryId::parse(marker.substr(kEntryMarker.size()));
  if (!id) return std::nullopt;

  std::string_view rest = without_carriage_return(cron_line);
  bool suspended = false;
  bool enabled = true;
  if (starts_with(rest, kSuspendedPrefix)) {
    rest.remove_prefix(kSuspendedPrefix.size());
    suspended = true;
  }
  if (starts_with(rest, kDisabledPrefix)) {
    rest.remove_prefix(kDisabledPrefix.size());
    enabled = false;
  }
  const auto fields = core::text::words(rest, 5);
  if (fields.size() < 5) return std::nullopt;
  auto schedule = CronSchedule::parse(fields[0], fields[1], fields[2], fields[3], fields[4]);
  if (!schedule) return std::nullopt;
  return CronEntry{std::move(*id), std::move(*schedule), std::nullopt, enabled, suspended};
}

// A managed environment line: the name, "=" and a value as
// cron_variable_line writes it, which render can write again.
std::optional<CronEnvironment> environment_line(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto name = EnvVarName::parse(line.substr(0, eq));
  if (!name) return std::nullopt;
  auto value = core::validation::written_variable_value(line.substr(eq + 1));
  if (!value) return std::nullopt;
  if (!core::validation::cron_variable_line(*name, *value)) return std::nullopt;
  return CronEnvironment{std::move(*name), std::move(*value)};
}

}  // namespace

CrontabDocument CrontabDocument::parse(std::string_view text) {
  CrontabDocument doc;
  const auto lines = split_lines(text);
  // Where the walk stands. The section is written as: the marker, the
  // suspended marker, MAILTO, SHELL, the environment, then the entries.
  // Below the marker only these header lines in their places, entry pairs
  // and the environment block before the first entry are the agent's;
  // everything else there (a job, a comment or a variable the account
  // appended with crontab -e) is the account's and is kept.
  enum class State { Above, AfterMarker, AfterMailto, Environment, Entries };
  State state = State::Above;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = without_carriage_return(lines[i]);
    if (line == kManagedMarker) {
      if (state == State::Above) state = State::AfterMarker;
      continue;
    }
    if (state != State::Above && line == kSuspendedMarker) {
      doc.suspended = true;
      continue;
    }
    if (state == State::AfterMarker && line == kMailtoLine) {
      state = State::AfterMailto;
      continue;
    }
    if ((state == State::AfterMarker || state == State::AfterMailto) && starts_with(line, "SHELL=")) {
      state = State::Environment;
      continue;
    }
    if (i + 1 < lines.size()) {
      if (auto entry = entry_pair(lines[i], lines[i + 1])) {
        doc.suspended = doc.suspended || entry->suspended;
        doc.entries.push_back(std::move(*entry));
        if (state != State::Above) state = State::Entries;
        ++i;
        continue;
      }
    }
    if (state == State::AfterMarker || state == State::AfterMailto || state == State::Environment) {
      if (auto variable = environment_line(line)) {
        doc.environment.push_back(std::move(*variable));
        state = State::Environment;
        continue;
      }
    }
    // The account's own line: from here on nothing below is the agent's
    // environment.
    if (state != State::Above) state = State::Entries;
    doc.foreign_lines.emplace_back(lines[i]);
  }
  return doc;
}

std::string CrontabDocument::render(const core::validation::AccountName& account,
                                    std::string_view shell) const {
  std::string out;
  auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  for (const auto& foreign : foreign_lines) line(foreign);
  line(kManagedMarker);
  if (suspended) line(kSuspendedMarker);
  line(kMailtoLine);
  out.append("SHELL=").append(shell).push_back('\n');
  for (const auto& variable : environment) {
    // Every variable parse or set_cron_environment admits has its line.
    auto written = core::validation::cron_variable_line(variable.name, variable.value);
    if (written) line(*written);
  }
  for (const auto& entry : entries) {
    out.append(kEntryMarker).append(entry.id.as_str()).push_back('\n');
    CronEntry shown = entry;
    shown.suspended = suspended;
    line(installed_line(account, shown, shell));
  }
  return out;
}

void CrontabDocument::remove(const core::validation::CronEntryId& id) {
  std::erase_if(entries, [&](const CronEntry& entry) { return entry.id == id; });
}

}  // namespace qorin::ops::cron

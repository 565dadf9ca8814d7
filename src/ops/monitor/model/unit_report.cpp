/*
 * Fills a unit report from property lines in whatever order they come, and picks the socket units
 * out of its trigger list.
 */
#include "ops/monitor/model/unit_report.hpp"

#include "ops/monitor/model/text.hpp"

namespace qorin::ops::monitor {

UnitReport UnitReport::parse(std::string_view text) {
  UnitReport r;
  for (auto line : text::lines(text)) {
    // Splits at the first "=", so a value may contain more of them.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = text::trim(line.substr(0, eq));
    auto value = std::string(text::trim(line.substr(eq + 1)));
    if (key == "LoadState") {
      r.load_state = std::move(value);
    } else if (key == "ActiveState") {
      r.active_state = std::move(value);
    } else if (key == "SubState") {
      r.sub_state = std::move(value);
    } else if (key == "TriggeredBy") {
      r.triggered_by = std::move(value);
    }
  }
  return r;
}

// The returned views point into `triggered_by`, so they must not outlive this report or a change
// to that string.
std::vector<std::string_view> UnitReport::triggering_sockets() const {
  std::vector<std::string_view> out;
  for (auto w : text::words(triggered_by)) {
    if (w.ends_with(".socket")) out.push_back(w);
  }
  return out;
}

}  // namespace qorin::ops::monitor

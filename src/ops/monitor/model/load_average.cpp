/*
 * Takes the load averages from the first three words and ignores the rest; one unreadable number
 * rejects the whole reading, never leaving it half filled.
 */
#include "ops/monitor/model/load_average.hpp"

#include "ops/monitor/model/text.hpp"

namespace qorin::ops::monitor {

std::optional<LoadAverage> LoadAverage::parse(std::string_view text) {
  auto w = text::words(text);
  if (w.size() < 3) return std::nullopt;
  auto a = text::parse_f64(w[0]);
  auto b = text::parse_f64(w[1]);
  auto c = text::parse_f64(w[2]);
  if (!a || !b || !c) return std::nullopt;
  return LoadAverage{*a, *b, *c};
}

}  // namespace qorin::ops::monitor

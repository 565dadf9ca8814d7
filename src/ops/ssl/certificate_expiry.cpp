/*
 * Asks openssl for a certificate's end date and turns the printed line into seconds since
 * 1970-01-01 UTC. The output is trimmed, split into month, day, time, year and zone, and each part
 * is checked before the calendar arithmetic runs. An end date in the past is returned like any
 * other, since nothing here compares it with the present.
 */
#include <array>
#include <string>

#include "core/text/decimal.hpp"
#include "core/text/white_space.hpp"
#include "ops/ssl/ssl_operations.hpp"

namespace qorin::ops::ssl {
namespace {

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<unsigned> month_number(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

// Hours, minutes and seconds of "HH:MM:SS"; a leap second (60) is allowed.
std::optional<std::int64_t> seconds_of_day(std::string_view time) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t n = 0;
  for (;;) {
    const std::size_t colon = time.find(':');
    // Tested before the store, so a fourth part, as in "1:2:3:4", is refused and not written past
    // the array.
    if (n == parts.size()) return std::nullopt;
    auto value = core::text::parse_u32(time.substr(0, colon));
    if (!value) return std::nullopt;
    parts[n++] = *value;
    if (colon == std::string_view::npos) break;
    time.remove_prefix(colon + 1);
  }
  // Too few parts, as in "12:30", end the loop normally and are refused here.
  if (n != 3 || parts[0] > 23 || parts[1] > 59 || parts[2] > 60) return std::nullopt;
  // "01:02:03" gives 3600 + 120 + 3 = 3723.
  return std::int64_t{parts[0]} * 3600 + std::int64_t{parts[1]} * 60 + parts[2];
}

std::optional<std::int64_t> parse_not_after(std::string_view text) {
  constexpr std::string_view kPrefix = "notAfter=";
  if (text.size() <= 8 || text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  // Six at most, so a sixth token is seen and refused.
  const auto tokens = core::text::words(text.substr(kPrefix.size()), 6);
  // The zone must read GMT because the sum below applies no offset.
  if (tokens.size() != 5 || tokens[4] != "GMT") return std::nullopt;
  const auto month = month_number(tokens[0]);
  const auto day = core::text::parse_u32(tokens[1]);
  const auto clock = seconds_of_day(tokens[2]);
  const auto year = core::text::parse_u32(tokens[3]);
  if (!month || !day || !clock || !year) return std::nullopt;
  const auto days = days_from_civil(*year, *month, *day);
  if (!days) return std::nullopt;
  // A leap second, 23:59:60, adds 86400 and so equals midnight of the next day.
  return *days * 86400 + *clock;
}

}  // namespace

std::optional<std::int64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12) return std::nullopt;
  static constexpr std::array<unsigned, 12> kLengths{31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  // 2000 is a leap year and 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned length = month == 2 && leap ? 29 : kLengths[month - 1];
  if (day < 1 || day > length) return std::nullopt;
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted first: y = -1 gives era -1 and
  // year_of_era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t m = month;
  // Days since 1 March, counted from 0: 1 March gives 0 and 1 January gives 306.
  const std::int64_t day_of_year = (153 * (m <= 2 ? m + 9 : m - 3) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For 2024-03-01 the
  // era is 5 and day_of_era 8766, so 730485 + 8766 - 719468 = 19783.
  return era * 146097 + day_of_era - 719468;
}

SslResult<std::int64_t> certificate_expiry(const DistroAdapter& adapter, SslHost& host,
                                           const CertificateMaterial& material) {
  auto ran = host.run_with_certificate(std::string(adapter.openssl_binary()),
                                       {"x509", "-noout", "-enddate"}, material.certificate_pem());
  if (!ran) return core::Err{std::move(ran).error()};
  // A failed run means openssl refused the certificate; a successful run with a line that does not
  // parse is reported apart, with the printed text.
  if (ran->exit_status != 0) {
    return core::Err{SslOpError(SslOpError::CertificateUnparsable{ran->stderr})};
  }
  const std::string_view printed = core::text::trim(ran->stdout);
  auto expiry = parse_not_after(printed);
  if (!expiry) {
    return core::Err{
        SslOpError(SslOpError::ExpiryUnreadable{"openssl printed `" + std::string(printed) + "`"})};
  }
  return *expiry;
}

}  // namespace qorin::ops::ssl

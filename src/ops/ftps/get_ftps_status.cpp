/*
 * Reads the daemon's state from the host and parses its configuration text. Both status functions
 * go through read_status and differ only in the callable that fetches the greeting: one try, or
 * repeated tries after a restart. The text goes to state_of_config, which looks up its keys with
 * last_value. The first host failure ends the read with its error, whereas a missing greeting or a
 * malformed value only leaves its field false or absent.
 */
#include "ops/ftps/get_ftps_status.hpp"

#include <thread>
#include <vector>

#include "ops/ftps/ftps_daemon.hpp"

namespace qorin::ops::ftps {

namespace {

using core::Err;

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// An unsigned 16-bit decimal with an optional leading "+".
std::optional<std::uint16_t> port_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // At most five characters keep n within 99999, far from overflow. "+990" gives 990; "70000"
  // passes here but fails the range check below; "000021" is refused for its length.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

bool is_greeting(const std::optional<std::string>& text) {
  return text && text->size() >= 3 && text->compare(0, 3, "220") == 0;
}

template <class Greeting>
FtpsResult<FtpsState> read_status(const FtpsHost& host, const distro::DistroAdapter& adapter,
                                  const std::optional<core::validation::Domain>& domain,
                                  Greeting&& greeting) {
  // A non-zero exit is an answer, not an error: it makes active false. Only a failed run ends the
  // status here.
  auto is_active = host.run(std::string(adapter.service_manager()),
                            {"is-active", std::string(kFtpsUnit)});
  if (!is_active) return Err{is_active.error()};
  const bool answering = is_greeting(greeting());
  auto text = host.read_config(std::string(kFtpsConfigPath));
  if (!text) return Err{text.error()};
  FtpsState state = state_of_config(*text);
  if (domain) {
    auto certificate = host.certificate_state(*domain);
    if (!certificate) return Err{certificate.error()};
    state.certificate = std::move(*certificate);
  }
  // Set after state_of_config, which returns a whole new state and would wipe earlier values.
  state.active = is_active->exit_status == 0;
  state.answering = answering;
  return state;
}

}  // namespace

std::optional<std::string> last_value(std::string_view text, std::string_view key) {
  std::vector<std::string_view> lines;
  // An empty text, or the piece after a final newline, becomes an empty line, which the scan below
  // skips.
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Scanned backwards, so the first match is the last occurrence: "listen=NO" followed by
  // "listen=YES" gives "YES".
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = trim(*it);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // A key with nothing after its "=" gives an empty string rather than nothing, so
    // state_of_config counts it as present.
    if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

FtpsState state_of_config(const std::optional<std::string>& text) {
  FtpsState state;
  if (!text) return state;
  state.passive_port_min = port_value(last_value(*text, "pasv_min_port"));
  state.passive_port_max = port_value(last_value(*text, "pasv_max_port"));
  const auto logins = last_value(*text, "force_local_logins_ssl");
  const auto data = last_value(*text, "force_local_data_ssl");
  // The comparison is case-sensitive: "yes" gives false, while a missing key leaves the field
  // absent.
  if (logins && data) state.tls_forced = *logins == "YES" && *data == "YES";
  const auto listen = last_value(*text, "listen");
  const auto listen_ipv6 = last_value(*text, "listen_ipv6");
  if (listen && listen_ipv6) {
    if (*listen == "NO" && *listen_ipv6 == "YES") state.listen_mode = ListenMode::DualStack;
    if (*listen == "YES" && *listen_ipv6 == "NO") state.listen_mode = ListenMode::Ipv4Only;
  }
  return state;
}

FtpsResult<FtpsState> get_ftps_status(const FtpsHost& host, const distro::DistroAdapter& adapter,
                                      const std::optional<core::validation::Domain>& domain) {
  return read_status(host, adapter, domain, [&] { return host.control_port_greeting(kControlPort); });
}

FtpsResult<FtpsState> get_ftps_status_after_restart(
    const FtpsHost& host, const distro::DistroAdapter& adapter,
    const std::optional<core::validation::Domain>& domain,
    std::chrono::steady_clock::time_point restarted_at, const GreetingPatience& patience) {
  return read_status(host, adapter, domain, [&] {
    auto greeting = host.control_port_greeting(kControlPort);
    // Any text ends the wait, even one that is not a 220 greeting. The window counts from the
    // restart, so time already spent is deducted, and one try is made even when it has run out.
    while (!greeting && std::chrono::steady_clock::now() - restarted_at < patience.window) {
      std::this_thread::sleep_for(patience.interval);
      greeting = host.control_port_greeting(kControlPort);
    }
    return greeting;
  });
}

}  // namespace qorin::ops::ftps

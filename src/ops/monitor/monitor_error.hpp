// The one error of the monitor area. No variant carries the system's own
// error text; only the service manager's status travels with its variant.
#pragma once

#include <cstdint>
#include <string>

namespace qorin::ops::monitor {

class MonitorError {
 public:
  enum class Kind : std::uint8_t {
    KernelStatistics = 0,  // a /proc file of the metrics is unreadable or does not parse
    RootFilesystem = 1,    // the file-system statistics call failed
    ServiceManager = 2,    // a program did not start (-1), or systemctl exited non-zero
    PasswordDatabase = 3,
    SshdConfig = 4,
    Mounts = 5,
    MachineId = 6,         // unreadable for a reason other than its absence
    Ipv4Routes = 7,
  };

  MonitorError(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  static MonitorError service_manager(std::int32_t status) {
    MonitorError e(Kind::ServiceManager);
    e.status_ = status;
    return e;
  }

  Kind kind() const { return kind_; }
  // The service manager's exit status, -1 when no program started; 0 for
  // every other variant.
  std::int32_t status() const { return status_; }

  std::string to_string() const;

  bool operator==(const MonitorError&) const = default;

 private:
  Kind kind_;
  std::int32_t status_ = 0;
};

}  // namespace qorin::ops::monitor

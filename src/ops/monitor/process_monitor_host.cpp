#include "ops/monitor/process_monitor_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/fs/tree_size.hpp"
#include "core/process/spawn.hpp"
#include "core/text/utf8.hpp"
#include "ops/monitor/model/text.hpp"

namespace qorin::ops::monitor {
namespace {

// How bytes that are not UTF-8 are met. The password database and the mount
// table hold texts that hosting users choose (a GECOS field, the mount point
// of a FUSE mount in their home): one stray byte there must not make the
// whole reading fail, and nothing the readers look for can be made or
// unmade by replacing it. The other files are the kernel's or root's own.
enum class Decode { Strict, Lossy };

// The whole of a regular file as UTF-8 text; on failure the errno (EILSEQ
// for bytes that are not UTF-8, EINVAL for a file that is not regular, EFBIG
// for one larger than any file these readings expect).
core::Result<std::string, int> read_text(const std::string& path, Decode decode = Decode::Strict) {
  if (path.find('\0') != std::string::npos) return core::Err{EINVAL};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return core::Err{errno};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return core::Err{e};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Err{EINVAL};
  }
  // Kernel files report a size of 0, so the loop below keeps counting.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return core::Err{EFBIG};
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
        ::close(fd);
        return core::Err{EFBIG};
      }
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return core::Err{e};
    }
  }
  ::close(fd);
  if (!core::text::is_valid_utf8(out)) {
    if (decode == Decode::Strict) return core::Err{EILSEQ};
    out = core::text::utf8_lossy(out);
  }
  return out;
}

MonitorResult<std::string> read_or(const std::string& path, MonitorError::Kind kind,
                                   Decode decode = Decode::Strict) {
  auto r = read_text(path, decode);
  if (!r) return core::Err{MonitorError(kind)};
  return std::move(r).value();
}

}  // namespace

FilesystemUsage filesystem_usage_from_counts(std::uint64_t total_blocks,
                                             std::uint64_t available_blocks,
                                             std::uint64_t fragment_size,
                                             std::uint64_t block_size) {
  std::uint64_t unit = fragment_size != 0 ? fragment_size : block_size;
  std::uint64_t used_blocks = total_blocks > available_blocks ? total_blocks - available_blocks : 0;
  return FilesystemUsage{text::saturating_mul(used_blocks, unit),
                         text::saturating_mul(total_blocks, unit)};
}

MonitorResult<std::string> ProcessMonitorHost::read_cpu_times() const {
  return read_or("/proc/stat", MonitorError::Kind::KernelStatistics);
}

void ProcessMonitorHost::pause_between_cpu_samples() const {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

MonitorResult<std::string> ProcessMonitorHost::read_memory() const {
  return read_or("/proc/meminfo", MonitorError::Kind::KernelStatistics);
}

MonitorResult<std::string> ProcessMonitorHost::read_load_average() const {
  return read_or("/proc/loadavg", MonitorError::Kind::KernelStatistics);
}

MonitorResult<std::string> ProcessMonitorHost::read_network_counters() const {
  return read_or("/proc/net/dev", MonitorError::Kind::KernelStatistics);
}

MonitorResult<FilesystemUsage> ProcessMonitorHost::filesystem_usage(const std::string& path) const {
  if (path.find('\0') != std::string::npos) return core::Err{MonitorError(MonitorError::Kind::RootFilesystem)};
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return core::Err{MonitorError(MonitorError::Kind::RootFilesystem)};
  return filesystem_usage_from_counts(static_cast<std::uint64_t>(st.f_blocks),
                                      static_cast<std::uint64_t>(st.f_bavail),
                                      static_cast<std::uint64_t>(st.f_frsize),
                                      static_cast<std::uint64_t>(st.f_bsize));
}

MonitorResult<core::process::CommandOutcome> ProcessMonitorHost::run(
    const std::string& program, const std::vector<std::string>& args) const {
  auto r = core::process::spawn_argv(program, args, program_limit_);
  if (!r) return core::Err{MonitorError::service_manager(-1)};
  return std::move(r).value();
}

MonitorResult<std::string> ProcessMonitorHost::read_password_database(const std::string& path) const {
  return read_or(path, MonitorError::Kind::PasswordDatabase, Decode::Lossy);
}

std::string ProcessMonitorHost::read_login_defs() const {
  auto text = read_text("/etc/login.defs", Decode::Lossy);
  return text ? std::move(*text) : std::string();
}

MonitorResult<std::string> ProcessMonitorHost::read_sshd_config(const std::string& path) const {
  return read_or(path, MonitorError::Kind::SshdConfig);
}

MonitorResult<std::string> ProcessMonitorHost::read_mounts() const {
  return read_or("/proc/mounts", MonitorError::Kind::Mounts, Decode::Lossy);
}

std::uint64_t ProcessMonitorHost::directory_size(const std::string& path) const {
  return core::fs::directory_size(path);
}

MonitorResult<std::optional<std::string>> ProcessMonitorHost::read_machine_id(
    const std::string& path) const {
  auto r = read_text(path);
  if (r) return std::optional<std::string>(std::move(r).value());
  if (r.error() == ENOENT) return std::optional<std::string>();
  return core::Err{MonitorError(MonitorError::Kind::MachineId)};
}

MonitorResult<std::string> ProcessMonitorHost::read_ipv4_routes() const {
  return read_or("/proc/net/route", MonitorError::Kind::Ipv4Routes);
}

}  // namespace qorin::ops::monitor

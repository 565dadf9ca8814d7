#include "core/fs/set_id_inert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "core/proc/mount_table.hpp"
#include "core/proc/pids.hpp"
#include "core/process/unique_fd.hpp"
#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"

namespace qorin::core::fs {
namespace {

bool has_option(std::string_view options, std::string_view wanted) {
  std::size_t start = 0;
  while (start <= options.size()) {
    std::size_t end = options.find(',', start);
    if (end == std::string_view::npos) end = options.size();
    if (options.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

// The verdict on several devices at once, built up one table line at a
// time. A device stays a candidate until a line mounts it without nosuid;
// the caller's own table must also mount it at least once.
class NosuidJudge {
 public:
  explicit NosuidJudge(std::vector<std::string> devices)
      : devices_(std::move(devices)), suid_(devices_.size(), false), seen_(devices_.size(), false) {}

  void begin_table() { seen_.assign(devices_.size(), false); }

  // Stop once no device is left a candidate: nothing more can change.
  proc::Visit line(std::string_view line) {
    if (line.empty()) return proc::Visit::Next;
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT MOUNT-OPTIONS ...
    const auto fields = text::words(line, 6);
    if (fields.size() < 6) {
      give_up();
      return proc::Visit::Stop;
    }
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (suid_[i] || fields[2] != devices_[i]) continue;
      seen_[i] = true;
      if (!has_option(fields[5], "nosuid")) suid_[i] = true;
    }
    return any_left() ? proc::Visit::Next : proc::Visit::Stop;
  }

  // After the caller's own table, read whole: a device it does not mount
  // is not one the check can speak for.
  void end_own_table() {
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (!seen_[i]) suid_[i] = true;
    }
  }

  void give_up() { suid_.assign(devices_.size(), true); }

  bool any_left() const {
    for (const bool suid : suid_) {
      if (!suid) return true;
    }
    return false;
  }

  bool inert(std::size_t i) const { return !suid_[i]; }

 private:
  std::vector<std::string> devices_;
  std::vector<bool> suid_;
  std::vector<bool> seen_;
};

// "major:minor" of the directory `path`, or nothing (not a directory, a
// link, unreadable).
std::optional<std::string> directory_device(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat tree {};
  if (::lstat(path.c_str(), &tree) != 0 || !S_ISDIR(tree.st_mode)) return std::nullopt;
  return std::to_string(major(tree.st_dev)) + ":" + std::to_string(minor(tree.st_dev));
}

using Namespace = std::pair<dev_t, ino_t>;

std::optional<Namespace> mount_namespace(int proc_dir, const std::string& ns_link) {
  struct stat ns {};
  if (::fstatat(proc_dir, ns_link.c_str(), &ns, 0) != 0) return std::nullopt;
  return Namespace{ns.st_dev, ns.st_ino};
}

// Reads the caller's table and then one table per other namespace into
// `judge`; false when the answer cannot be had (the judge then speaks for
// nothing).
bool judge_every_namespace(NosuidJudge& judge) {
  UniqueFd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_dir.valid()) return false;
  proc::ReadBudget budget(kMountTableBudget);
  const auto judge_line = [&judge](std::string_view line) { return judge.line(line); };
  const auto own = mount_namespace(proc_dir.get(), "self/ns/mnt");
  if (!own) return false;
  judge.begin_table();
  const auto own_read = proc::stream_mount_table(proc_dir.get(), "self/mountinfo", budget, judge_line);
  if (own_read == proc::TableRead::Stopped) return true;  // nothing left to decide
  if (own_read != proc::TableRead::Whole) return false;
  judge.end_own_table();
  // One table per namespace is enough: every process in it sees the same.
  // A process that ends before its table is read leaves its namespace to
  // the next process in it; a namespace no process is in any more runs
  // nothing. A table that cannot be read of a process still there is no
  // answer.
  std::set<Namespace> namespaces{*own};
  bool answered = true;
  auto scanned = proc::for_each_pid(proc_dir.get(), [&](pid_t, const char* name) {
    if (!judge.any_left()) return proc::Visit::Stop;
    const std::string ns_link = std::string(name) + "/ns/mnt";
    const auto ns = mount_namespace(proc_dir.get(), ns_link);
    if (!ns || namespaces.contains(*ns)) return proc::Visit::Next;
    judge.begin_table();
    const std::string table = std::string(name) + "/mountinfo";
    switch (proc::stream_mount_table(proc_dir.get(), table.c_str(), budget, judge_line)) {
      case proc::TableRead::Whole:
        namespaces.insert(*ns);
        return proc::Visit::Next;
      case proc::TableRead::Stopped:
        return proc::Visit::Stop;
      case proc::TableRead::Gone:
      case proc::TableRead::Unreadable:
        // Cut short by the process's end, the table is that of a namespace
        // the next process in it (if any) still shows.
        if (!mount_namespace(proc_dir.get(), ns_link)) return proc::Visit::Next;
        answered = false;
        return proc::Visit::Stop;
      case proc::TableRead::OverBudget:
        answered = false;
        return proc::Visit::Stop;
    }
    return proc::Visit::Next;
  });
  return scanned && answered;
}

}  // namespace

bool mounted_nosuid_everywhere(const std::vector<std::string>& mountinfos, std::string_view device) {
  if (mountinfos.empty()) return false;
  NosuidJudge judge({std::string(device)});
  for (std::size_t i = 0; i < mountinfos.size() && judge.any_left(); ++i) {
    judge.begin_table();
    for (const std::string_view line : text::lines(mountinfos[i])) {
      if (judge.line(line) == proc::Visit::Stop) break;
    }
    if (i == 0) judge.end_own_table();
  }
  return judge.inert(0);
}

std::vector<bool> set_id_bits_inert(const std::vector<std::string>& paths) {
  std::vector<bool> inert(paths.size(), false);
  std::vector<std::string> devices;
  std::vector<std::size_t> asked;  // which path each device answers
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto device = directory_device(paths[i])) {
      devices.push_back(std::move(*device));
      asked.push_back(i);
    }
  }
  if (devices.empty()) return inert;
  NosuidJudge judge(std::move(devices));
  if (!judge_every_namespace(judge)) return inert;
  for (std::size_t d = 0; d < asked.size(); ++d) inert[asked[d]] = judge.inert(d);
  return inert;
}

bool set_id_bits_inert(std::string_view path) {
  return set_id_bits_inert(std::vector<std::string>{std::string(path)}).front();
}

}  // namespace qorin::core::fs

#include "core/fs/set_id_inert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <set>
#include <utility>

#include "core/priv/proc_text.hpp"
#include "core/process/directory_names.hpp"
#include "core/process/read_whole.hpp"
#include "core/process/unique_fd.hpp"
#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"

namespace qorin::core::utils {
namespace {

// A mount table of thousands of mounts is a few hundred KiB; one larger
// than this is not read whole, and so not trusted.
constexpr std::size_t kMountinfoBytes = 4u << 20;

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

// How the mounts of the device stand in one table.
enum class Mounts : std::uint8_t { None, AllNosuid, SomeSuid };

Mounts mounts_of(std::string_view table, std::string_view device) {
  Mounts found = Mounts::None;
  for (const std::string_view line : text::lines(table)) {
    if (line.empty()) continue;
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT MOUNT-OPTIONS ...
    const auto fields = text::words(line, 6);
    if (fields.size() < 6) return Mounts::SomeSuid;
    if (fields[2] != device) continue;
    if (!has_option(fields[5], "nosuid")) return Mounts::SomeSuid;
    found = Mounts::AllNosuid;
  }
  return found;
}

// The whole of a mount table, or nothing (gone, unreadable, or too large).
std::optional<std::string> read_table(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  return read_whole(fd.get(), kMountinfoBytes);
}

}  // namespace

bool mounted_nosuid_everywhere(const std::vector<std::string>& mountinfos, std::string_view device) {
  if (mountinfos.empty()) return false;
  for (std::size_t i = 0; i < mountinfos.size(); ++i) {
    const Mounts mounts = mounts_of(mountinfos[i], device);
    if (mounts == Mounts::SomeSuid) return false;
    if (i == 0 && mounts == Mounts::None) return false;
  }
  return true;
}

bool set_id_bits_inert(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string p(path);
  struct stat tree {};
  if (::lstat(p.c_str(), &tree) != 0 || !S_ISDIR(tree.st_mode)) return false;
  const std::string device = std::to_string(major(tree.st_dev)) + ":" + std::to_string(minor(tree.st_dev));

  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return false;
  std::vector<std::string> tables;
  std::set<std::pair<dev_t, ino_t>> namespaces;
  struct stat own {};
  if (::fstatat(proc.get(), "self/ns/mnt", &own, 0) != 0) return false;
  auto own_table = read_table(proc.get(), "self/mountinfo");
  if (!own_table) return false;
  tables.push_back(std::move(*own_table));
  namespaces.insert({own.st_dev, own.st_ino});
  // One table per namespace is enough: every process in it sees the same.
  // A process that ends before its table is read leaves its namespace to
  // the next process in it; a namespace no process is in any more runs
  // nothing. A table that cannot be read of a process still there (one
  // with more mounts than is read) is no answer.
  const auto names = directory_names(proc.get());
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!privs::proc_text::is_pid(name.c_str())) continue;
    const std::string ns_link = name + "/ns/mnt";
    struct stat ns {};
    if (::fstatat(proc.get(), ns_link.c_str(), &ns, 0) != 0) continue;
    if (namespaces.contains({ns.st_dev, ns.st_ino})) continue;
    auto table = read_table(proc.get(), (name + "/mountinfo").c_str());
    if (!table) {
      if (::fstatat(proc.get(), ns_link.c_str(), &ns, 0) == 0) return false;
      continue;
    }
    namespaces.insert({ns.st_dev, ns.st_ino});
    tables.push_back(std::move(*table));
  }
  return mounted_nosuid_everywhere(tables, device);
}

}  // namespace qorin::core::utils

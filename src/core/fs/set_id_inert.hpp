// Whether set-id bits below a directory can matter at all. Where the file
// system that holds it is mounted nosuid wherever it is mounted, in every
// mount namespace a process of the host is in, running a set-id file of it
// changes no ids, and the set-id walk (disarm_set_id_files.hpp) has nothing
// to disarm there. An operator who mounts the shared temporary trees so (as
// Debian mounts /dev/shm) spares every deletion and login lock the walk of
// whatever other accounts keep in them.
//
// The check reads the mount table of every namespace, and a tenant chooses
// how many namespaces there are and how large their tables are: each table
// is judged line by line as it is read, one scan of /proc serves every
// tree, and the check reads at most kMountTableBudget bytes of tables in
// all. Past that it answers false, and the walk, which is always safe,
// runs as it would without the check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qorin::core::fs {

// About a thousand namespaces of an ordinary host's size (a few KiB of
// table each); reading it costs the kernel tens of milliseconds.
inline constexpr std::size_t kMountTableBudget = 4u << 20;

// Whether every mount of the device `device` ("major:minor") in each of
// `mountinfos` (texts of /proc/PID/mountinfo, one per mount namespace) has
// "nosuid" among its own mount options. The first text is the caller's
// own namespace, which must show at least one mount of the device; another
// namespace without one adds nothing. False when a line of the device (or
// one whose device cannot be told) cannot be read.
bool mounted_nosuid_everywhere(const std::vector<std::string>& mountinfos, std::string_view device);

// For each directory of `paths` (a link is not followed), in order: whether
// its file system is mounted nosuid in the caller's mount namespace and in
// the namespace of every process /proc lists, bind mounts of any part of it
// included. False whenever something cannot be read or the budget runs
// out: the walk then runs as before.
std::vector<bool> set_id_bits_inert(const std::vector<std::string>& paths);

// The same for one directory.
bool set_id_bits_inert(std::string_view path);

}  // namespace qorin::core::fs

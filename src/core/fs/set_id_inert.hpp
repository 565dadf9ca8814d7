// Whether set-id bits below a directory can matter at all. Where the file
// system that holds it is mounted nosuid wherever it is mounted, in every
// mount namespace a process of the host is in, running a set-id file of it
// changes no ids, and the set-id walk (disarm_set_id_files.hpp) has nothing
// to disarm there. An operator who mounts the shared temporary trees so (as
// Debian mounts /dev/shm) spares every deletion and login lock the walk of
// whatever other accounts keep in them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorin::core::utils {

// Whether every mount of the device `device` ("major:minor") in each of
// `mountinfos` (texts of /proc/PID/mountinfo, one per mount namespace) has
// "nosuid" among its own mount options. The first text is the caller's
// own namespace, which must show at least one mount of the device; another
// namespace without one adds nothing. False when a line of the device (or
// one whose device cannot be told) cannot be read.
bool mounted_nosuid_everywhere(const std::vector<std::string>& mountinfos, std::string_view device);

// For the directory `path` (a link is not followed): whether its file system
// is mounted nosuid in the caller's mount namespace and in the namespace of
// every process /proc lists, bind mounts of any part of it included. False
// whenever something cannot be read: the walk then runs as before.
bool set_id_bits_inert(std::string_view path);

}  // namespace qorin::core::utils

// The file-system steps of a jail, shared by the FTPS and SFTP hosts. Every
// path here is below a root-owned base directory (/var/lib/qorin-ftps,
// /var/lib/qorin-sftp) or is a unit file in the systemd directory, so no
// account can change what a component names; the final component is still
// never followed when a mode is set, and a directory is only ever removed
// when empty.
#pragma once

#include <cstdint>
#include <string>

#include "core/process/io_error.hpp"
#include "core/result.hpp"

namespace qorin::ops::logins {

// Creates `path` and its missing parents (new parents get the umask's mode),
// then sets `mode` on `path` itself, also when it existed. A final symbolic
// link, or anything that is not a directory, fails.
core::Result<void, core::IoError> make_directory(const std::string& path, std::uint32_t mode);

// rmdir: already gone counts as removed; a directory that is not empty or
// is a mount point in use fails.
core::Result<void, core::IoError> remove_empty_directory(const std::string& path);

// unlink: already gone counts as removed.
core::Result<void, core::IoError> remove_file(const std::string& path);

// Whether stat (links followed) succeeds.
bool path_exists(const std::string& path);

// The password database: a regular file of at most 64 MiB read whole, bytes
// that are not UTF-8 replaced (a GECOS field is the user's to choose, and
// one stray byte must not hide every login).
core::Result<std::string, core::IoError> read_password_database(const std::string& path);

}  // namespace qorin::ops::logins

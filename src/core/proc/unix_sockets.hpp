// The Unix sockets of this network namespace, from the kernel's table
// (/proc/net/unix). Any local process may add lines to it, so it is read as
// a stream (table_stream.hpp), never whole.
#pragma once

#include <optional>
#include <set>
#include <string_view>

namespace qorin::core::proc {

// The inodes of the sockets bound at `path` as the table writes it: "@"
// then the name for an abstract name (the table shows its leading zero
// byte as "@"). Empty when none is, or the table cannot be read.
std::set<unsigned long> unix_socket_inodes(std::string_view path);

// One line of the table: the inode (the seventh column) when the path (the
// rest of the line after it) is `path`.
std::optional<unsigned long> unix_socket_inode_at(std::string_view line, std::string_view path);

}  // namespace qorin::core::proc

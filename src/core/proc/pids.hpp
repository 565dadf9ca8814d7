// The processes /proc lists, read as a stream: a host of a million pids
// costs one directory stream, never a list of them.
#pragma once

#include <sys/types.h>

#include <functional>

#include "core/process/io_error.hpp"
#include "core/result.hpp"

namespace qorin::core::proc {

// Whether a directory entry of /proc names a process.
bool is_pid_name(const char* name);

// What a visitor of the processes tells the scan.
enum class Visit : unsigned char { Next, Stop };

// Calls `visit` with each process directory of the /proc that `proc_dir`
// refers to (the descriptor stays open, its offset untouched), in the
// order the kernel lists them, until it answers Stop. A process that
// starts or ends meanwhile may or may not be seen: callers that must reach
// every process (a kill) do not rely on a scan. A read error is that
// error, whatever was visited before it.
Result<void, IoError> for_each_pid(int proc_dir, const std::function<Visit(pid_t pid, const char* name)>& visit);

}  // namespace qorin::core::proc

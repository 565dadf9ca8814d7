// Everything the FTPS operations do to the machine goes through this
// interface: every program they run, every file and directory they touch,
// every socket they open. The operations can so be run against a scripted
// host. Programs run by path with an argument list and the fixed child
// environment (PATH and LC_ALL only), never through a shell.
//
// One instance is shared by the FTPS service and account deletion:
// implementations hold no per-request state and may be called from any
// number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/priv/privs.hpp"
#include "core/process/command_outcome.hpp"
#include "core/result.hpp"
#include "core/validation/name.hpp"
#include "core/validation/web.hpp"
#include "ops/ftps/ftps_error.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/ssl/model/certificate_state.hpp"

namespace qorin::ops::ftps {

template <class T>
using FtpsResult = core::Result<T, FtpsError>;

using core::process::CommandOutcome;
using safe_write::Command;

class FtpsHost {
 public:
  virtual ~FtpsHost() = default;

  // Slot 0. Runs the program to its end (standard input empty) and returns
  // its outcome whatever the exit status. A program that cannot be started
  // or waited for, or runs past the time limit of a program a request
  // waits on (it is then killed), is ToolFailed -1.
  virtual FtpsResult<CommandOutcome> run(const std::string& program,
                                         const std::vector<std::string>& args) const = 0;

  // Slot 1. The whole file as text; nothing when it does not exist. Any
  // other failure, a text that is not UTF-8 among them, is ConfigUnreadable.
  virtual FtpsResult<std::optional<std::string>> read_config(const std::string& path) const = 0;

  // Slot 2. The transactional write (stage, rename, validate, reload, put
  // the previous state back on failure). A validate or reload command that
  // exits non-zero is ServiceManagerRefused "qorin-ftps.service", whatever
  // file was written; one that cannot be started is ToolFailed -1; every
  // other failure is ConfigNotWritten with the write's text.
  virtual FtpsResult<void> write_config(const std::string& path, const std::string& text,
                                        const Command& validate, const Command& reload) const = 0;

  // Slot 3. Writes `text` to a fresh 0600 candidate file, starts `program`
  // with the file's path followed by `args`, and watches it for `survival`.
  // Nothing when it was still running then (it is killed and reaped);
  // otherwise what it wrote: standard output, then standard error, then
  // what it wrote to its standard input descriptor (vsftpd reports its
  // refusals there), each as lossy UTF-8. Any failure to prepare, start,
  // watch or collect is ToolFailed -1. The candidate file never outlives
  // the call.
  virtual FtpsResult<std::optional<std::string>> run_candidate(
      const std::string& program, const std::string& text, const std::vector<std::string>& args,
      std::chrono::nanoseconds survival) const = 0;

  // Slot 4. A TCP port on 127.0.0.1 that was free a moment ago (bound with
  // port 0, read, closed). ToolFailed -1 when no port could be had.
  virtual FtpsResult<std::uint16_t> ephemeral_port() const = 0;

  // Slot 5. Binds a TCP listener on the IPv6 unspecified address, port 0,
  // and closes it at once: success, or the bind's errno unchanged.
  virtual core::Result<void, int> bind_ipv6_listener() const = 0;

  // Slot 6. What a server on 127.0.0.1:`port` sends first: one read of at
  // most 256 bytes as lossy text, after a connect and a read of at most two
  // seconds each. Nothing when the connection or the read fails, times out
  // or reads nothing.
  virtual std::optional<std::string> control_port_greeting(std::uint16_t port) const = 0;

  // Slot 7. The certificate material of `domain`; any failure to read it is
  // ConfigUnreadable.
  virtual FtpsResult<ssl::CertificateState> certificate_state(
      const core::validation::Domain& domain) const = 0;

  // Slot 8. Runs the program with `input` on its standard input and returns
  // its outcome whatever the exit status; a program that cannot be
  // started, fed or waited for is ToolFailed -1.
  virtual FtpsResult<CommandOutcome> run_with_stdin(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::string& input) const = 0;

  // Slot 9. The account's user and group id; AccountMissing for a missing
  // account, root, or ids below the system's floors.
  virtual FtpsResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName& account) const = 0;

  // Slot 10. Creates the directory and any missing parents, then sets
  // `mode` on the directory itself (also when it existed). Owner stays
  // root. JailFailed on any failure.
  virtual FtpsResult<void> create_directory(const std::string& path, std::uint32_t mode) const = 0;

  // Slot 11. The FTPS logins of the account in the password database at
  // `passwd_path`: entries whose home is exactly `jail_root` and whose name
  // is one of the account's FTPS login names, sorted by bytes, without
  // duplicates. An unreadable database is AccountMissing.
  virtual FtpsResult<std::vector<core::validation::FtpsUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) const = 0;

  // Slot 12. Whether the path's metadata can be read, following links.
  virtual bool path_exists(const std::string& path) const = 0;

  // Slot 13. Removes the file; one that does not exist counts as removed.
  // JailFailed on any other failure.
  virtual FtpsResult<void> remove_file(const std::string& path) const = 0;

  // Slot 14. Removes the empty directory; one that does not exist counts as
  // removed. JailFailed on any other failure (not empty, a mount in use).
  virtual FtpsResult<void> remove_directory(const std::string& path) const = 0;

  // Slot 15. Makes kFtpsDisabledMarker (an empty file, flushed) when
  // `disabled`, else removes it (a missing one counts as removed).
  // ConfigNotWritten with the path and the system's error otherwise.
  virtual FtpsResult<void> record_disabled(bool disabled) const = 0;
};

}  // namespace qorin::ops::ftps

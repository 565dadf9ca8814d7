/*
 * Carries out the certificate operations on the real filesystem and with real child processes, and
 * passes each site operation unchanged to the site host it holds. Programs that need a certificate
 * or a key get it through a pipe by way of spawn_with_input, while stored files are read through
 * read_whole. Writing and removing material both go to switch_material, which receives this object
 * as its host. Generation chains the helpers: a private root, a temporary directory below it,
 * openssl writing there, both files read back into memory, and the directory removed on return.
 * Failures come back as SslOpError values.
 */
#include "ops/ssl/process_ssl_host.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/process/unique_fd.hpp"
#include "core/text/utf8.hpp"
#include "ops/ssl/material_switch.hpp"

namespace qorin::ops::ssl {
namespace {

using core::Err;
using core::Unit;
using core::UniqueFd;

// A chain far longer than any real one still fits; a file beyond this is
// not material this agent wrote.
constexpr std::size_t kMaxMaterialBytes = 16u << 20;

SslOpError write_failed(std::string text) { return SslOpError::WriteMaterial{std::move(text)}; }

// strerror may reuse its buffer on a later call, so the text is copied into a string here.
std::string system_error(int err) { return std::strerror(err); }

// chmod does not apply the umask, so the path ends up with exactly this mode, whatever mode it was
// created with.
SslResult<void> set_mode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    return Err{write_failed("could not set the mode of " + path.string() + ": " +
                            system_error(errno))};
  }
  return Unit{};
}

// Missing is kept apart from Failed so that read_material can answer an absent file with an empty
// optional. Only ENOENT counts as Missing; a final link (ELOOP) or a parent that is no directory
// (ENOTDIR) is Failed.
enum class ReadOutcome { Read, Missing, Failed };

// The whole regular file, without following a final link.
ReadOutcome read_whole(const std::filesystem::path& path, std::string& text) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the type check below
  // then refuses. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so the file checked is the file
  // read even if the path is renamed in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadOutcome::Failed;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    // Checked before the append, so the text never grows past the limit: starting from an empty
    // string, a file of exactly 16777216 bytes is read whole and one byte more is Failed. Counting
    // the bytes read, not st_size, also bounds a file that grows during the read.
    if (text.size() + static_cast<std::size_t>(n) > kMaxMaterialBytes) return ReadOutcome::Failed;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return ReadOutcome::Read;
}

// Removes a generation's working directory however the generation ends.
class WorkingDirectory {
 public:
  // Creates nothing itself: it takes charge of a directory that already exists, so it is built
  // only once mkdtemp has succeeded.
  explicit WorkingDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  ~WorkingDirectory() {
    // The overload with an error code reports a failed removal there instead of throwing it,
    // because an exception leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // With a copy, two destructors would remove the same tree, the first while the other object
  // still relied on it.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

// A non-zero exit status still comes back as an outcome and not as an error, so callers must look
// at exit_status themselves.
SslResult<core::command_outcome::CommandOutcome> spawn_with_input(
    const std::string& program, const std::vector<std::string>& args, std::string_view input,
    std::chrono::milliseconds limit, const core::process::OutputCapture& capture) {
  core::process::ChildCommand command(program);
  command.args(args);
  core::process::apply_child_environment(command);
  // Standard input has to be piped before the spawn, since wait_with_output feeds the input to the
  // child afterwards.
  command.set_stdin(core::process::Stdio::piped()).time_limit(limit);
  auto child = command.spawn();
  if (!child) {
    return Err{SslOpError::ToolFailed{"could not run " + program + ": " + child.error().message()}};
  }
  // Fed while both outputs drain: openssl x509 stops reading after the first
  // certificate of a chain, and that is no failure; its exit status judges.
  auto outcome = child->wait_with_output(input, capture);
  if (!outcome) {
    return Err{
        SslOpError::ToolFailed{"could not wait for " + program + ": " + outcome.error().message()}};
  }
  return std::move(outcome).value();
}

SslResult<void> create_private_directory(const std::filesystem::path& path) {
  // Missing parents get 0755 less the umask, never more: under a umask of 0
  // a world-writable /etc/qorin/certificates would let any user swap a
  // domain's directory for one of their own.
  std::filesystem::path at;
  // Builds the path one component at a time: /etc/qorin/certificates gives "/", "/etc",
  // "/etc/qorin" and then the whole path. EEXIST is passed over, so parents already there keep
  // their mode.
  for (const auto& part : path) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      return Err{write_failed("could not create " + path.string() + ": " + system_error(errno))};
    }
  }
  struct stat st {};
  const int found = ::stat(path.c_str(), &st);
  // mkdir also answers EEXIST for a plain file, so the last component is looked at once more. A
  // stat that succeeds on something other than a directory sets no errno, hence the explicit
  // ENOTDIR.
  if (found != 0 || !S_ISDIR(st.st_mode)) {
    return Err{write_failed("could not create " + path.string() + ": " +
                            system_error(found != 0 ? errno : ENOTDIR))};
  }
  // Applies to a directory that was already there too, so a repeated call brings its mode back to
  // 0700.
  return set_mode(path, 0700);
}

// --- the site host's operations ---

core::Result<safe_write::CommandOutcome, safe_write::SafeWriteError> ProcessSslHost::run(
    const std::string& program, const std::vector<std::string>& args) {
  // The site host was constructed with the same program_limit that the certificate tools here run
  // under.
  return site_.run(program, args);
}

core::Result<void, safe_write::SafeWriteError> ProcessSslHost::settle(const Command& reload) {
  return site_.settle(reload);
}

core::Result<void, safe_write::SafeWriteError> ProcessSslHost::reload(const Command& reload) {
  return site_.reload(reload);
}

sites::SitesResult<std::optional<std::string>> ProcessSslHost::read_config(
    const std::string& path) {
  return site_.read_config(path);
}

sites::SitesResult<std::vector<std::filesystem::path>> ProcessSslHost::list_config_paths() {
  return site_.list_config_paths();
}

sites::SitesResult<void> ProcessSslHost::create_site_log_directory(
    const core::validation::AccountName& account) {
  return site_.create_site_log_directory(account);
}

sites::SitesResult<std::optional<std::filesystem::path>> ProcessSslHost::set_aside_site_logs(
    const core::validation::AccountName& account) {
  return site_.set_aside_site_logs(account);
}

sites::SitesResult<void> ProcessSslHost::create_directories_as_account(
    const core::validation::AccountName& account, const std::vector<std::string>& paths) {
  return site_.create_directories_as_account(account, paths);
}

sites::SitesResult<void> ProcessSslHost::write_config(const std::string& path,
                                                      const std::string& text,
                                                      const Command& validate,
                                                      const Command& reload) {
  return site_.write_config(path, text, validate, reload);
}

sites::SitesResult<void> ProcessSslHost::write_configs(
    const std::vector<safe_write::ConfigFile>& files, const Command& validate,
    const Command& reload) {
  return site_.write_configs(files, validate, reload);
}

sites::SitesResult<void> ProcessSslHost::remove_config(const std::string& path,
                                                       const Command& validate,
                                                       const Command& reload) {
  return site_.remove_config(path, validate, reload);
}

sites::SitesResult<std::filesystem::path> ProcessSslHost::resolve_in_account_home(
    const core::validation::AccountName& account, const std::filesystem::path& relative) {
  return site_.resolve_in_account_home(account, relative);
}

sites::SitesResult<void> ProcessSslHost::validate_and_reload(const Command& validate,
                                                             const Command& reload) {
  return site_.validate_and_reload(validate, reload);
}

sites::SitesResult<sites::TailEnd> ProcessSslHost::tail_log(const sites::LogTailRequest& request,
                                                            sites::LogSink& sink) {
  return site_.tail_log(request, sink);
}

// --- the certificate operations ---

SslResult<core::command_outcome::CommandOutcome> ProcessSslHost::run_with_certificate(
    const std::string& program, const std::vector<std::string>& args,
    const std::string& certificate) {
  // The capture stays at its default because a certificate is public text; run_with_private_key
  // has to narrow it.
  return spawn_with_input(program, args, certificate, program_limit_);
}

SslResult<KeyToolOutput> ProcessSslHost::run_with_private_key(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const std::string& key) {
  core::process::OutputCapture capture;
  capture.stderr_keep = 0;  // may echo the key; never kept
  auto ran = spawn_with_input(program, args, key, program_limit_, capture);
  if (!ran) return Err{std::move(ran).error()};
  // A key tool that ran and failed is no Err: the caller gets its standard output and false. Err
  // is left for a tool that could not be started or waited for.
  return KeyToolOutput{std::move(ran->stdout), ran->exit_status == 0};
}

SslResult<std::optional<std::string>> ProcessSslHost::read_material(
    const std::filesystem::path& path) {
  std::string text;
  switch (read_whole(path, text)) {
    case ReadOutcome::Missing:
      // Absence is an answer, not an error: callers such as remove_certificate decide by
      // has_value().
      return std::optional<std::string>();
    case ReadOutcome::Failed:
      // Carries no errno text, since Failed also covers a file that is too large or not regular,
      // where no system call failed.
      return Err{write_failed("could not read " + path.string())};
    case ReadOutcome::Read:
      break;
  }
  if (!core::text::is_valid_utf8(text)) return Err{write_failed("could not read " + path.string())};
  return std::optional<std::string>(std::move(text));
}

SslResult<void> ProcessSslHost::write_material(const SiteCertificate& paths,
                                               const CertificateMaterial& material,
                                               const Command& validate, const Command& reload,
                                               bool placeholder) {
  return switch_material(*this, paths, material, validate, reload, placeholder);
}

SslResult<void> ProcessSslHost::write_self_signed_marker(const std::filesystem::path& path) {
  // O_TRUNC lets an existing marker be rewritten, and O_NOFOLLOW makes the open fail instead of
  // writing through a final link. O_CREAT makes only the file, so its directory must already
  // exist.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  // Reads errno when called, not when defined, so it has to be called right after the call that
  // failed.
  auto failed = [&] {
    return Err{write_failed("could not write " + path.string() + ": " + system_error(errno))};
  };
  if (!fd) return failed();
  std::string_view rest = kSelfSignedMarkerText;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    // write may take fewer bytes than offered. The part taken is dropped and the loop offers the
    // rest: if 12 of 20 bytes went out, the next call starts at the thirteenth.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mode given to open is cut by the umask and ignored for a file that exists. Under a umask
  // of 077 a new marker would be 0600, and this makes it 0644.
  if (::fchmod(fd.get(), 0644) != 0) {
    return Err{write_failed("could not set the mode of " + path.string() + ": " +
                            system_error(errno))};
  }
  return Unit{};
}

SslResult<void> ProcessSslHost::remove_self_signed_marker(const std::filesystem::path& path) {
  // A marker that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Err{write_failed("could not remove " + path.string() + ": " + system_error(errno))};
  }
  return Unit{};
}

SslResult<void> ProcessSslHost::remove_material(const SiteCertificate& paths,
                                                const Command& validate, const Command& reload) {
  // The missing material is what tells switch_material to remove instead of install.
  return switch_material(*this, paths, std::nullopt, validate, reload);
}

SslResult<CertificateMaterial> ProcessSslHost::generate_material(
    const std::string& openssl, const SelfSignedRequest& request) {
  auto root = create_private_directory(certificate_root);
  if (!root) return Err{std::move(root).error()};
  std::string name =
      (certificate_root / (std::string(kGenerationDirectoryPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the trailing X characters inside the string itself, so afterwards name holds
  // the real path. The root must exist by then, because only the last component is created.
  if (::mkdtemp(name.data()) == nullptr) {
    return Err{SslOpError::ToolFailed{"could not create a working directory: " +
                                      system_error(errno)}};
  }
  // From here on each return removes the directory together with the key and certificate in it.
  const WorkingDirectory work(name);
  auto made = create_private_directory(work.path());
  if (!made) return Err{std::move(made).error()};
  const std::filesystem::path key = work.path() / "privkey.pem";
  const std::filesystem::path certificate = work.path() / "fullchain.pem";
  // The names go to openssl in a configuration file: a site's aliases on
  // the command line would pass the kernel's limit on one argument (128 KiB)
  // long before the agent's own bound on them. The extensions are those
  // Debian's configuration gives a self-signed certificate, plus the names,
  // but for a leaf's constraints: a placeholder for a site is no authority
  // that could vouch for other certificates.
  const std::filesystem::path config = work.path() / "request.cnf";
  {
    // The enclosing block closes the file before openssl is started to read it.
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    // The subject section stays empty because -subj supplies the subject. subject_alt_name becomes
    // the last line of the extensions section, so it must be a complete setting and not a bare
    // list of names.
    out << "[req]\n"
           "distinguished_name = placeholder_subject\n"
           "x509_extensions = placeholder_extensions\n"
           "[placeholder_subject]\n"
           "[placeholder_extensions]\n"
           "subjectKeyIdentifier = hash\n"
           "authorityKeyIdentifier = keyid:always,issuer\n"
           "basicConstraints = critical,CA:FALSE\n"
           "extendedKeyUsage = serverAuth\n"
        << request.subject_alt_name << "\n";
    // Flushing brings out a late write error, such as a full disk, while the stream can still be
    // tested; in the destructor it would go unnoticed.
    out.flush();
    if (!out) {
      return Err{SslOpError::ToolFailed{"could not write " + config.string()}};
    }
  }
  // -nodes leaves the key unencrypted, so openssl asks for no passphrase. Nothing is fed on
  // standard input, so the site host's plain run is enough.
  auto ran = site_.run(openssl, {"req", "-x509", "-sha256", "-nodes", "-config", config.string(),
                                 "-newkey", request.key_spec, "-days",
                                 std::to_string(request.days), "-subj", request.subject,
                                 "-keyout", key.string(), "-out", certificate.string()});
  if (!ran) return Err{SslOpError::ToolFailed{ran.error().message()}};
  // A tool that ran and refused is told apart from one that could not be run, and its standard
  // error becomes the error's text.
  if (ran->exit_status != 0) return Err{SslOpError::CertificateUnparsable{ran->stderr}};
  auto mode = set_mode(key, 0600);
  if (!mode) return Err{std::move(mode).error()};
  std::string certificate_text;
  std::string key_text;
  // Missing is a failure here as well, since openssl has just reported success. Both texts are
  // held in memory, so the result outlives the working directory.
  if (read_whole(certificate, certificate_text) != ReadOutcome::Read ||
      read_whole(key, key_text) != ReadOutcome::Read) {
    return Err{SslOpError::ToolFailed{"the generated certificate could not be read back"}};
  }
  return CertificateMaterial(std::move(certificate_text), std::move(key_text));
}

}  // namespace qorin::ops::ssl

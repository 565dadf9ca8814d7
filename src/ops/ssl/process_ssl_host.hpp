// The real host of the certificate operations: root-only files under
// /etc/qorin/certificates and openssl fed on standard input. Every site-host
// operation is the ProcessSiteHost's own, so this host also serves the Sites
// service.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/spawn.hpp"
#include "ops/sites/process_site_host.hpp"
#include "ops/sites/site_maintenance_host.hpp"
#include "ops/ssl/ssl_host.hpp"

namespace qorin::ops::ssl {

inline constexpr const char* kCertificateRoot = "/etc/qorin/certificates";

// Runs `program` with the fixed child environment, `input` on standard
// input while both outputs are drained, under `limit`. ToolFailed only when
// it cannot be started ("could not run {}: {}") or waited for ("could not
// wait for {}: {}"); a child that closes its input early is not a failure.
SslResult<core::command_outcome::CommandOutcome> spawn_with_input(
    const std::string& program, const std::vector<std::string>& args, std::string_view input,
    std::chrono::milliseconds limit = core::process::PROGRAM_TIME_LIMIT,
    const core::process::OutputCapture& capture = {});

// The directory and its missing parents (0755 less the umask), then mode
// 0700 on the directory.
SslResult<void> create_private_directory(const std::filesystem::path& path);

class ProcessSslHost final : public SslHost, public sites::SiteMaintenanceHost {
 public:
  explicit ProcessSslHost(
      std::chrono::milliseconds program_limit = core::process::PROGRAM_TIME_LIMIT)
      : site_(program_limit), program_limit_(program_limit) {}

  // ConfigHost, SiteHost and SiteMaintenanceHost: the site host's own.
  core::Result<safe_write::CommandOutcome, safe_write::SafeWriteError> run(
      const std::string& program, const std::vector<std::string>& args) override;
  sites::SitesResult<std::optional<std::string>> read_config(const std::string& path) override;
  sites::SitesResult<std::vector<std::filesystem::path>> list_config_paths() override;
  sites::SitesResult<void> create_site_log_directory(
      const core::validation::AccountName& account) override;
  sites::SitesResult<std::optional<std::filesystem::path>> set_aside_site_logs(
      const core::validation::AccountName& account) override;
  sites::SitesResult<void> create_directories_as_account(
      const core::validation::AccountName& account,
      const std::vector<std::string>& paths) override;
  core::Result<void, safe_write::SafeWriteError> settle(const Command& reload) override;
  core::Result<void, safe_write::SafeWriteError> reload(const Command& reload) override;
  sites::SitesResult<void> write_config(const std::string& path, const std::string& text,
                                        const Command& validate, const Command& reload) override;
  sites::SitesResult<void> write_configs(const std::vector<safe_write::ConfigFile>& files,
                                         const Command& validate, const Command& reload) override;
  sites::SitesResult<void> remove_config(const std::string& path, const Command& validate,
                                         const Command& reload) override;
  sites::SitesResult<std::filesystem::path> resolve_in_account_home(
      const core::validation::AccountName& account,
      const std::filesystem::path& relative) override;
  sites::SitesResult<void> validate_and_reload(const Command& validate,
                                               const Command& reload) override;
  sites::SitesResult<sites::TailEnd> tail_log(const sites::LogTailRequest& request,
                                              sites::LogSink& sink) override;

  // SslHost.
  SslResult<core::command_outcome::CommandOutcome> run_with_certificate(
      const std::string& program, const std::vector<std::string>& args,
      const std::string& certificate) override;
  SslResult<KeyToolOutput> run_with_private_key(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::string& key) override;
  SslResult<std::optional<std::string>> read_material(const std::filesystem::path& path) override;
  SslResult<void> write_material(const SiteCertificate& paths, const CertificateMaterial& material,
                                 const Command& validate, const Command& reload,
                                 bool placeholder) override;
  SslResult<void> write_self_signed_marker(const std::filesystem::path& path) override;
  SslResult<void> remove_self_signed_marker(const std::filesystem::path& path) override;
  SslResult<void> remove_material(const SiteCertificate& paths, const Command& validate,
                                  const Command& reload) override;
  SslResult<CertificateMaterial> generate_material(const std::string& openssl,
                                                   const SelfSignedRequest& request) override;

  // The directory generate_material works in; tests point it elsewhere.
  std::filesystem::path certificate_root{kCertificateRoot};

 private:
  sites::ProcessSiteHost site_;
  std::chrono::milliseconds program_limit_;
};

}  // namespace qorin::ops::ssl

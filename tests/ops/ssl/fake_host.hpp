// An SslHost in memory. The site-host slots are a FakeSiteHost's (`site`:
// vhost files, nginx and the reload); material files are a map keyed by
// path; openssl answers through settable functions. Every certificate
// effect is one line, in order: "read-material P", "write-material KEY CERT",
// "marker P", "unmark P", "remove-material KEY CERT", "generate SUBJECT",
// "certificate-tool ARGS", "key-tool ARGS".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ops/ssl/ssl_host.hpp"
#include "ops/sites/site_maintenance_host.hpp"
#include "ops/sites/fake_host.hpp"

namespace qorin::ops::ssl::testing {

// Stands in for both host interfaces, so certificate operations can run without files, openssl or
// nginx. Site calls pass straight to the inner fake, while certificate calls first add a line to
// the log and then act on the in-memory map or ask a settable function. Writing or removing
// material changes the map first, then asks the inner fake to validate and reload, and puts the
// earlier contents back when that is refused. One mutex guards the map and the log inside the
// methods, each helper taking it for itself.
class FakeSslHost : public SslHost, public sites::SiteMaintenanceHost {
 public:
  using CommandOutcome = core::command_outcome::CommandOutcome;

  // Its validate_and_reload decides whether written or removed material stays, so a test makes a
  // certificate change fail by making this one refuse.
  sites::testing::FakeSiteHost site;
  // An absent key means an absent file, while an empty string is a file that exists. Direct access
  // bypasses the mutex; file() and put() take it.
  std::map<std::string, std::string> material;
  // read_material of these paths fails as an unreadable file does.
  std::set<std::string> unreadable;
  // remove_material fails with this, changing nothing, when set.
  std::optional<SslOpError> remove_material_error;
  std::function<SslResult<CommandOutcome>(const std::vector<std::string>&, const std::string&)>
      certificate_tool = [](const auto&, const auto&) -> SslResult<CommandOutcome> {
    return CommandOutcome{};
  };
  std::function<SslResult<KeyToolOutput>(const std::vector<std::string>&, const std::string&)>
      key_tool = [](const auto&, const auto&) -> SslResult<KeyToolOutput> {
    return KeyToolOutput{"", true};
  };
  // The default texts are not PEM. Subject shop.test gives the certificate "generated for
  // shop.test", so a test can tell from the text which request made it.
  std::function<SslResult<CertificateMaterial>(const SelfSignedRequest&)> generator =
      [](const SelfSignedRequest& r) -> SslResult<CertificateMaterial> {
    return CertificateMaterial("generated for " + r.subject, "generated key");
  };

  std::vector<std::string> calls() const {
    // The copy is made under the lock, so the caller can walk it while other threads go on
    // recording.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    // rfind from position 0 matches only at the start of a line: "marker" counts marker writes,
    // but neither "unmark" lines nor a "write-material" line ending in "with marker".
    for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Adds no line to the log, so looking at a file leaves the recorded order as it was.
  std::optional<std::string> file(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto f = material.find(path.string());
    if (f == material.end()) return std::nullopt;
    return f->second;
  }

  // --- the site host's slots ---
  core::Result<safe_write::CommandOutcome, safe_write::SafeWriteError> run(
      const std::string& program, const std::vector<std::string>& args) override {
    // None of the forwarded calls is recorded here; calls() holds certificate lines alone, and the
    // inner fake has to be asked about the rest.
    return site.run(program, args);
  }
  sites::SitesResult<std::optional<std::string>> read_config(const std::string& path) override {
    return site.read_config(path);
  }
  sites::SitesResult<std::vector<std::filesystem::path>> list_config_paths() override {
    return site.list_config_paths();
  }
  sites::SitesResult<void> create_site_log_directory(
      const core::validation::AccountName& account) override {
    return site.create_site_log_directory(account);
  }
  sites::SitesResult<std::optional<std::filesystem::path>> set_aside_site_logs(
      const core::validation::AccountName& account) override {
    return site.set_aside_site_logs(account);
  }
  sites::SitesResult<void> create_directories_as_account(
      const core::validation::AccountName& account,
      const std::vector<std::string>& paths) override {
    return site.create_directories_as_account(account, paths);
  }
  sites::SitesResult<void> write_config(const std::string& path, const std::string& text,
                                        const Command& validate, const Command& reload) override {
    return site.write_config(path, text, validate, reload);
  }
  sites::SitesResult<void> write_configs(const std::vector<safe_write::ConfigFile>& files,
                                         const Command& validate, const Command& reload) override {
    return site.write_configs(files, validate, reload);
  }
  sites::SitesResult<void> remove_config(const std::string& path, const Command& validate,
                                         const Command& reload) override {
    return site.remove_config(path, validate, reload);
  }
  sites::SitesResult<std::filesystem::path> resolve_in_account_home(
      const core::validation::AccountName& account,
      const std::filesystem::path& relative) override {
    return site.resolve_in_account_home(account, relative);
  }
  sites::SitesResult<void> validate_and_reload(const Command& validate,
                                               const Command& reload) override {
    return site.validate_and_reload(validate, reload);
  }
  sites::SitesResult<sites::TailEnd> tail_log(const sites::LogTailRequest& request,
                                              sites::LogSink& sink) override {
    return site.tail_log(request, sink);
  }

  // --- the certificate slots ---
  SslResult<CommandOutcome> run_with_certificate(const std::string&,
                                                 const std::vector<std::string>& args,
                                                 const std::string& certificate) override {
    // Recorded before the function runs, so a failing tool still leaves its line. The certificate
    // text is not part of it.
    record("certificate-tool" + joined(args));
    return certificate_tool(args, certificate);
  }
  SslResult<KeyToolOutput> run_with_private_key(const std::string&,
                                                const std::vector<std::string>& args,
                                                const std::string& key) override {
    record("key-tool" + joined(args));
    return key_tool(args, key);
  }
  SslResult<std::optional<std::string>> read_material(const std::filesystem::path& path) override {
    record("read-material " + path.string());
    // Comes before the lookup, so a listed path fails even when the map holds it. A path that is
    // merely absent succeeds with nullopt.
    if (unreadable.contains(path.string())) {
      return core::Err{SslOpError(SslOpError::WriteMaterial{"could not read " + path.string()})};
    }
    return file(path);
  }
  SslResult<void> write_material(const SiteCertificate& paths, const CertificateMaterial& m,
                                 const Command& validate, const Command& reload,
                                 bool placeholder) override {
    record("write-material " + paths.private_key.string() + " " + paths.certificate.string() +
           (placeholder ? " with marker" : ""));
    const auto marker = self_signed_marker_path(paths);
    // The three earlier states are taken before the first put; read any later, they would be the
    // new contents and a refusal could not be undone.
    auto old_key = file(paths.private_key);
    auto old_certificate = file(paths.certificate);
    auto old_marker = file(marker);
    put(paths.private_key, m.private_key_pem());
    put(paths.certificate, m.certificate_pem());
    if (placeholder) {
      put(marker, std::string(kSelfSignedMarkerText));
    } else {
      // A real pair clears the marker of an earlier placeholder, so the marker never outlives the
      // pair it describes.
      restore(marker, std::nullopt);
    }
    // Called with the new files already in the map and the mutex free, so a check run from here
    // can read them through file().
    auto done = site.validate_and_reload(validate, reload);
    if (done) return core::Unit{};
    // A file that did not exist before has nullopt as its old state and is erased again, so a
    // refused first installation leaves no entries.
    restore(paths.private_key, old_key);
    restore(paths.certificate, old_certificate);
    restore(marker, old_marker);
    return core::Err{SslOpError::from_sites(done.error())};
  }
  SslResult<void> write_self_signed_marker(const std::filesystem::path& path) override {
    record("marker " + path.string());
    put(path, std::string(kSelfSignedMarkerText));
    return core::Unit{};
  }
  SslResult<void> remove_self_signed_marker(const std::filesystem::path& path) override {
    record("unmark " + path.string());
    // Succeeds as well when there is no marker, since erasing a missing key changes nothing.
    restore(path, std::nullopt);
    return core::Unit{};
  }
  SslResult<void> remove_material(const SiteCertificate& paths, const Command& validate,
                                  const Command& reload) override {
    record("remove-material " + paths.private_key.string() + " " + paths.certificate.string());
    // The attempt is in the log although nothing was changed.
    if (remove_material_error) return core::Err{*remove_material_error};
    // Each file has its own round of erase, validate and reload, the certificate before the key,
    // and a refusal puts back the file of that round. With both present the inner fake is asked
    // twice.
    for (const auto& path : {paths.certificate, paths.private_key}) {
      auto previous = file(path);
      // An absent file is skipped without a reload, so removing material that is not there
      // succeeds without asking the inner fake.
      if (!previous) continue;
      restore(path, std::nullopt);
      auto done = site.validate_and_reload(validate, reload);
      if (!done) {
        restore(path, previous);
        return core::Err{SslOpError::from_sites(done.error())};
      }
    }
    // Reached only after no round was refused; the marker goes without a reload of its own.
    restore(self_signed_marker_path(paths), std::nullopt);
    return core::Unit{};
  }
  SslResult<CertificateMaterial> generate_material(const std::string&,
                                                   const SelfSignedRequest& request) override {
    // The result goes to the caller alone; nothing enters the map until write_material is called
    // with it.
    record("generate " + request.subject);
    return generator(request);
  }

  // Public so that a test can set up existing files without leaving a line in the log.
  void put(const std::filesystem::path& path, const std::string& text) {
    std::lock_guard lock(mutex_);
    material[path.string()] = text;
  }

 private:
  static std::string joined(const std::vector<std::string>& args) {
    std::string out;
    // Each argument brings its own leading space, which is why callers add none after the tool's
    // name: "key-tool" with pkey and -noout becomes "key-tool pkey -noout".
    for (const auto& a : args) out += " " + a;
    return out;
  }
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  // Sets a path to an earlier state, where nullopt means no file; passing nullopt is therefore
  // also how the other methods delete.
  void restore(const std::filesystem::path& path, const std::optional<std::string>& previous) {
    std::lock_guard lock(mutex_);
    if (previous) {
      material[path.string()] = *previous;
    } else {
      material.erase(path.string());
    }
  }

  // Mutable so that the const readers can lock it. It is not recursive: code that holds it must
  // not call record, put, restore, file or calls, or it would deadlock.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace qorin::ops::ssl::testing

// A SiteHost in memory: vhost files are a map, document roots resolve from a
// table (a missing entry resolves to the unresolved path), and the validate
// and reload commands answer from settable exit statuses. Every effect is
// one line, in order: "read P", "mkdir-as alice P", "resolve alice R",
// "logdir alice", "write P", "remove P", "run PROGRAM ARGS".
// write_config and remove_config behave as the transactional writes do.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ops/sites/site_host.hpp"
#include "ops/sites/site_maintenance_host.hpp"

namespace qorin::ops::sites::testing {

// Tests fill the public fields, run an operation and then read the files and the recorded calls.
// The members lock for each access, but the fields themselves are open: a test should touch them
// directly only while no other thread uses the host.
class FakeSiteHost : public SiteHost, public SiteMaintenanceHost {
 public:
  using Ran = core::Result<safe_write::CommandOutcome, safe_write::SafeWriteError>;

  std::map<std::string, std::string> files;
  // "account/relative" -> the resolution's answer.
  std::map<std::string, SitesResult<std::filesystem::path>> resolutions;
  // Zero means success, as for a real program. A test sets another value to make the next
  // validation, or the reload, fail.
  int validate_status = 0;
  std::string validate_stderr;
  int reload_status = 0;
  // Widens the window between the existence read and the write of create.
  std::chrono::milliseconds mkdir_delay{0};

  // Returns a copy made under the lock, so a test can walk it while other threads go on recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Counts the lines that begin with the prefix; each comparison adds 0 or 1. A trailing space, as
  // in "write ", keeps the match to the whole verb.
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Listed, but reading them fails as a file too large or not a file does.
  std::set<std::string> unreadable;
  // The text is copied out under the lock; an absent path gives nullopt, which is different from a
  // file with empty text.
  std::optional<std::string> file(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto f = files.find(path);
    if (f == files.end()) return std::nullopt;
    return f->second;
  }

  // A first argument of "-t", nginx's configuration test, gets the validate answer; any other
  // command, also one without arguments, gets the reload answer. The result is always an outcome
  // and never an error, which is why validate_and_reload reads it unchecked.
  Ran run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = "run " + program;
    for (const auto& a : args) line += " " + a;
    record(line);
    safe_write::CommandOutcome o;
    if (!args.empty() && args[0] == "-t") {
      o.exit_status = validate_status;
      o.stderr = validate_stderr;
    } else {
      o.exit_status = reload_status;
    }
    return o;
  }
  SitesResult<std::optional<std::string>> read_config(const std::string& path) override {
    record("read " + path);
    // The read is recorded before it is refused, so a failed read still shows in the calls. An
    // absent file is no error and comes back as an empty optional.
    if (unreadable.contains(path)) return core::Err{SitesOpError(SitesOpError::ReadConfig{path})};
    return file(path);
  }
  SitesResult<std::vector<std::filesystem::path>> list_config_paths() override {
    record("list");
    std::lock_guard lock(mutex_);
    std::vector<std::filesystem::path> out;
    // The map gives the paths in sorted order. Only files are listed, so a path in unreadable must
    // also have an entry there to be met by a listing.
    for (const auto& [p, _] : files) out.push_back(p);
    return out;
  }
  SitesResult<void> create_site_log_directory(
      const core::validation::AccountName& account) override {
    record("logdir " + account.str());
    return core::Unit{};
  }
  SitesResult<std::optional<std::filesystem::path>> set_aside_site_logs(
      const core::validation::AccountName& account) override {
    record("set aside logs " + account.str());
    // An empty optional is a success that found no logs to set aside.
    return std::optional<std::filesystem::path>();
  }
  SitesResult<void> create_directories_as_account(const core::validation::AccountName& account,
                                                  const std::vector<std::string>& paths) override {
    std::string line = "mkdir-as " + account.str();
    for (const auto& p : paths) line += " " + p;
    record(line);
    // The sleep holds no lock, so another thread can read and record in the meantime; that is what
    // lets two creations overlap.
    std::this_thread::sleep_for(mkdir_delay);
    return core::Unit{};
  }
  // The old text is taken before the new one is put in place, so a refused validation or reload
  // can bring it back, or erase a file that was not there. Each step locks for itself: the mutex
  // is not recursive, and holding it here would deadlock.
  SitesResult<void> write_config(const std::string& path, const std::string& text,
                                 const Command& validate, const Command& reload) override {
    record("write " + path);
    auto previous = file(path);
    put(path, text);
    auto done = validate_and_reload(validate, reload);
    if (!done) restore(path, previous);
    return done;
  }
  // Places the whole set first and then validates and reloads once, so the files stand or fall
  // together: one refusal brings back every member's old state.
  SitesResult<void> write_configs(const std::vector<safe_write::ConfigFile>& set,
                                  const Command& validate, const Command& reload) override {
    std::vector<std::pair<std::string, std::optional<std::string>>> previous;
    for (const auto& member : set) {
      const std::string path(member.path);
      record("write " + path);
      previous.emplace_back(path, file(path));
      put(path, std::string(member.contents));
    }
    // Nothing was changed, so neither command runs.
    if (set.empty()) return core::Unit{};
    auto done = validate_and_reload(validate, reload);
    if (!done) {
      for (const auto& [path, text] : previous) restore(path, text);
    }
    return done;
  }
  SitesResult<void> remove_config(const std::string& path, const Command& validate,
                                  const Command& reload) override {
    record("remove " + path);
    auto previous = file(path);
    // An absent file is already removed: success without running a command, though the "remove"
    // line is recorded.
    if (!previous) return core::Unit{};
    {
      // The inner braces release the lock before the commands run, because recording them takes
      // the same mutex.
      std::lock_guard lock(mutex_);
      files.erase(path);
    }
    auto done = validate_and_reload(validate, reload);
    if (!done) restore(path, previous);
    return done;
  }
  SitesResult<std::filesystem::path> resolve_in_account_home(
      const core::validation::AccountName& account,
      const std::filesystem::path& relative) override {
    record("resolve " + account.str() + " " + relative.string());
    std::lock_guard lock(mutex_);
    // The key is the account, a slash and the relative path, such as "alice/sites/example.com".
    // Without an entry the answer is /home/alice/sites/example.com, and a stored error is returned
    // as it stands.
    auto found = resolutions.find(account.str() + "/" + relative.string());
    if (found != resolutions.end()) return found->second;
    return std::filesystem::path("/home") / account.str() / relative;
  }
  // Records the request, such as the log's full path and the number of history lines, and ends at
  // once as idle; the sink gets nothing.
  SitesResult<TailEnd> tail_log(const LogTailRequest& request, LogSink&) override {
    record("tail " + (request.log_directory / request.file_name).string() + " " +
           std::to_string(request.history_lines));
    return TailEnd::Idle;
  }
  // A failed validation ends here, so the reload is not even recorded. Restoring the files is left
  // to the writing and removing methods, which call this after their change is in place.
  SitesResult<void> validate_and_reload(const Command& validate, const Command& reload) override {
    auto checked = run(validate.program, validate.args);
    if (checked->exit_status != 0) return core::Err{SitesOpError::Validation{checked->stderr}};
    // nginx can exit 0 and still print a warning that the caller counts as a refusal. Any listed
    // text found in stderr makes it a validation error.
    for (const auto& warning : validate.refusing_warnings) {
      if (checked->stderr.find(warning) != std::string::npos) {
        return core::Err{SitesOpError::Validation{checked->stderr}};
      }
    }
    auto reloaded = run(reload.program, reload.args);
    if (reloaded->exit_status != 0) return core::Err{SitesOpError::Reload{reloaded->stderr}};
    return core::Unit{};
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  void put(const std::string& path, const std::string& text) {
    std::lock_guard lock(mutex_);
    files[path] = text;
  }
  // An empty optional means the file did not exist before, so it is erased and not left behind
  // with empty text.
  void restore(const std::string& path, const std::optional<std::string>& previous) {
    std::lock_guard lock(mutex_);
    if (previous) {
      files[path] = *previous;
    } else {
      files.erase(path);
    }
  }

  // Mutable because the const readers calls and file must lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace qorin::ops::sites::testing

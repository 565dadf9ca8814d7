// What the restore tests on the scripted host start from: alice's backup made
// by create_backup through the fake host, and the host's extraction set to
// play tar for it (the manifest from the sidecar, each dump as the fake dump
// wrote it, and a home the test fills).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_host.hpp"
#include "ops/backup/create_backup.hpp"
#include "ops/backup/model/backup_json.hpp"
#include "tree.hpp"

namespace qorin::ops::backup::testing {

// A catalogue that lists the databases it was given.
class ListedCatalog : public DatabaseCatalog {
 public:
  explicit ListedCatalog(std::vector<core::validation::DatabaseName> names) : names_(std::move(names)) {}
  core::Result<std::vector<core::validation::DatabaseName>, BackupError> databases_of(
      const core::validation::AccountName&) const override {
    return names_;
  }

 private:
  std::vector<core::validation::DatabaseName> names_;
};

// Makes the backup `id` of alice's `databases`, sets `host` to extract it with
// `fill_home` writing the home member, and puts the artifact's checksum in
// `sha` for the restore to check.
inline void make_restorable_backup(FakeBackupHost& host, const BackupTree& tree, const std::string& id,
                                   const std::vector<core::validation::DatabaseName>& databases,
                                   std::function<void(const fs::path&)> fill_home, std::string& sha) {
  ListedCatalog catalog(databases);
  RecordingSink creation_sink;
  auto made = create_backup(host, catalog, account_named("alice"), backup_id(id), tree.root(), creation_sink,
                            tree.placement(backup_id(id)));
  ASSERT_TRUE(made) << made.error().to_string();
  sha = made->state.readable_backup().artifact_sha256;
  const BackupManifest manifest = made->state.readable_backup().manifest;
  host.on_extract = [manifest, fill_home](const ExtractSpec& spec) -> BackupResult<void> {
    switch (spec.members.kind()) {
      case ExtractMembers::Kind::Manifest:
        write_whole_file(spec.destination / "manifest.json", to_pretty_json(manifest), O_CREAT | O_TRUNC);
        break;
      case ExtractMembers::Kind::Databases:
        fs::create_directories(spec.destination / "databases");
        for (const auto& d : manifest.databases) {
          write_whole_file(spec.destination / "databases" / (d.name + ".sql"), "-- dump of " + d.name + "\n",
                           O_CREAT | O_TRUNC);
        }
        break;
      case ExtractMembers::Kind::Home:
        fill_home(spec.destination);
        break;
    }
    return core::Unit{};
  };
}

}  // namespace qorin::ops::backup::testing

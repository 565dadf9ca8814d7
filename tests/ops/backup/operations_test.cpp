// Creation, listing and deletion against a scripted host, in a private tree
// that stands in for the agent's places.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "backup_id.hpp"
#include "fake_host.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/backup/archive/checksum_file.hpp"
#include "ops/backup/create_backup.hpp"
#include "ops/backup/delete_backup.hpp"
#include "ops/backup/list_backups.hpp"
#include "ops/backup/model/backup_json.hpp"
#include "ops/backup/read_sidecar.hpp"
#include "tree.hpp"

namespace qorin::ops::backup {
namespace {

using namespace testing;
using K = BackupError::Kind;
using core::validation::DatabaseName;
using Reports = std::vector<std::pair<BackupStage, std::uint32_t>>;

const std::string kOtherId = "11111111-2222-4333-8444-555555555555";
constexpr auto D = BackupStage::DumpingDatabases;
constexpr auto A = BackupStage::ArchivingFiles;

// A catalogue with a fixed answer: it ignores the account asked for, so a test must build it with
// names that fit the account. Setting fail turns each later lookup into DatabasesUnlisted.
class Catalog : public DatabaseCatalog {
 public:
  explicit Catalog(std::vector<DatabaseName> names = {}) : names_(std::move(names)) {}
  core::Result<std::vector<DatabaseName>, BackupError> databases_of(
      const core::validation::AccountName&) const override {
    if (fail) return core::Err{BackupError(K::DatabasesUnlisted)};
    return names_;
  }
  bool fail = false;

 private:
  std::vector<DatabaseName> names_;
};

// Names run from db0 to db(n-1) under the account's prefix, for example alice_db0 and alice_db1
// for n = 2. With n = 0 the list is empty, which creation accepts.
std::vector<DatabaseName> databases(const std::string& account, int n) {
  std::vector<DatabaseName> out;
  for (int i = 0; i < n; ++i) out.push_back(database_of(account, "db" + std::to_string(i)));
  return out;
}

std::string sha256_of(const std::string& bytes) {
  char tmpl[] = "/tmp/qorin-sum.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  // checksum_file takes a path, so the bytes go through a temporary file that may be unlinked only
  // after this call.
  auto sum = checksum_file(tmpl);
  ::unlink(tmpl);
  return sum->sha256;
}

// One creation's tree, host and sink; a test may build several.
struct CreationBed {
  // Runs a creation for alice with the bed's own host and sink. A test that needs a lower ceiling
  // sets placement first; otherwise the tree's default for this id is used.
  BackupResult<BackupSummary> create(const Catalog& catalog, const std::string& id = kId) {
    const auto bid = backup_id(id);
    return create_backup(host, catalog, account_named("alice"), bid, tree.root(), sink,
                         placement ? *placement : tree.placement(bid));
  }
  fs::path artifact(const std::string& id = kId) const { return tree.account_dir() / (id + ".tar.gz"); }
  fs::path sidecar(const std::string& id = kId) const { return tree.account_dir() / (id + ".meta.json"); }
  fs::path partial(const std::string& id = kId) const { return artifact(id).string() + ".partial"; }
  // The scratch path depends on the id and not on the account, so two accounts using one id would
  // share it. CreationIds tests that case.
  fs::path scratch(const std::string& id = kId) const { return tree.scratch_root() / "backup" / id; }
  // What a failure in the steps up to the checksum leaves: no scratch, no
  // partial file, no artifact.
  void expect_cleaned(const char* what) {
    // Looks at the paths of the default id, so a case that calls this must create with kId.
    EXPECT_FALSE(present(scratch())) << what;
    EXPECT_FALSE(present(partial())) << what;
    EXPECT_FALSE(present(artifact())) << what;
    EXPECT_FALSE(present(sidecar())) << what;
  }

  BackupTree tree;
  FakeBackupHost host;
  RecordingSink sink;
  std::optional<Placement> placement;
};

// The fixture is itself a bed, so single-case tests use its paths directly. Tables whose cases
// leave things behind build a fresh CreationBed for each case instead.
class Creation : public CreationBed, public ::testing::Test {};

TEST_F(Creation, PublishesTheArchiveWithASidecarThatReadsBack) {
  std::ofstream(tree.home() / "index.html") << "<p>hello</p>\n";  // 13 bytes
  fs::create_symlink("index.html", tree.home() / "link");         // 10 bytes
  const Catalog catalog(databases("alice", 2));
  // While tar would run: the dumps and the manifest wait in scratch.
  std::optional<BackupManifest> manifest_in_scratch;
  std::vector<std::string> dumps_in_scratch;
  ArchiveSpec seen;
  // This hook replaces the fake's archiver, so it has to fill the archive and return its size
  // itself. It runs while scratch still exists, which is the one moment the manifest and the dumps
  // can be looked at.
  host.on_archive = [&](const ArchiveSpec& spec) -> BackupResult<std::uint64_t> {
    seen = spec;
    manifest_in_scratch = parse_manifest(slurp(spec.scratch / "manifest.json"));
    dumps_in_scratch = names_in(spec.scratch / "databases");
    EXPECT_EQ(mode_of(spec.scratch / "manifest.json"), 0600u);
    // Checked before the hook writes anything: the partial file already exists with its final mode
    // when the archiver gets it, so the content is at no point readable by others.
    EXPECT_EQ(mode_of(spec.archive), 0600u);
    write_whole_file(spec.archive, host.archive_bytes, O_TRUNC);
    return host.archive_bytes.size();
  };

  auto created = create(catalog);
  ASSERT_TRUE(created) << created.error().to_string();

  EXPECT_EQ(seen.home, tree.home());
  EXPECT_EQ(seen.scratch, scratch());
  EXPECT_EQ(seen.archive, partial());
  EXPECT_EQ(dumps_in_scratch, (std::vector<std::string>{"alice_db0.sql", "alice_db1.sql"}));
  ASSERT_TRUE(manifest_in_scratch);
  const BackupManifest& m = *manifest_in_scratch;
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.account, "alice");
  EXPECT_EQ(m.backup_id, kId);
  EXPECT_EQ(m.created_at_unix, host.now);
  // The link counts as the 10 bytes of its target's name and is not followed: 13 + 10 = 23, where
  // following it would give 26. The home directory's own size is not included.
  EXPECT_EQ(m.home_bytes, 13u + 10u);
  ASSERT_EQ(m.databases.size(), 2u);
  // The fake's dump text is 21 bytes: 11 for the leading "-- dump of ", 9 for alice_db1 and 1 for
  // the newline.
  EXPECT_EQ(m.databases[1], (ManifestDatabase{"alice_db1", 21, sha256_of("-- dump of alice_db1\n")}));
  EXPECT_EQ(m.agent_version, "1.0.0-beta.1");

  // The sidecar holds that manifest and the artifact's own size and digest.
  const BackupState state = read_sidecar(sidecar());
  ASSERT_TRUE(state.readable());
  EXPECT_EQ(state.readable_backup().manifest, m);
  EXPECT_EQ(state.readable_backup().artifact_bytes, host.archive_bytes.size());
  EXPECT_EQ(state.readable_backup().artifact_sha256, checksum_file(artifact())->sha256);
  EXPECT_EQ(*created, (BackupSummary{kId, 1, state}));
  // The file must equal the pretty form of the returned summary byte for byte, which is stricter
  // than the parsed comparison above.
  EXPECT_EQ(slurp(sidecar()), to_pretty_json(*created));
  for (const auto& p : {artifact(), sidecar(), tree.account_dir()}) {
    struct stat st {};
    // lstat reports on the entry itself, so a link put in place of a file would not pass with its
    // target's mode. The owner check below expects uid 0, so the test has to run as root.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
  }
  EXPECT_FALSE(present(scratch()));
  EXPECT_FALSE(present(partial()));
  EXPECT_EQ(names_in(tree.account_dir()), (std::vector<std::string>{kId + ".meta.json", kId + ".tar.gz"}));
  // Dumps take progress from 0 to 40 in equal steps, here 40 * 1 / 2 = 20 and then 40. Archiving
  // starts at the 40 where they ended and reports 80 when done.
  EXPECT_EQ(sink.reports, (Reports{{D, 0}, {D, 20}, {D, 40}, {A, 40}, {A, 80}}));
}

TEST_F(Creation, ProgressOfTheDumps) {
  struct Case {
    int databases;
    Reports want;
  };
  // After dump k of n the report is 40 * k / n rounded down: three databases give 13, 26 and 40,
  // and for seven the third step is 120 / 7 = 17. With no database the dump stage still reports
  // its 0.
  const std::vector<Case> cases = {
      {0, {{D, 0}, {A, 40}, {A, 80}}},
      {1, {{D, 0}, {D, 40}, {A, 40}, {A, 80}}},
      {3, {{D, 0}, {D, 13}, {D, 26}, {D, 40}, {A, 40}, {A, 80}}},
      {7, {{D, 0}, {D, 5}, {D, 11}, {D, 17}, {D, 22}, {D, 28}, {D, 34}, {D, 40}, {A, 40}, {A, 80}}},
  };
  int round = 0;
  for (const auto& c : cases) {
    sink.reports.clear();
    // The prefix lacks the last digit of the id, and the round number supplies it. Each round
    // needs a new id because the artifacts of earlier rounds remain and would give AlreadyExists.
    // One digit fits, so the table can hold at most ten cases.
    const std::string id = "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5" + std::to_string(round++);
    ASSERT_TRUE(create(Catalog(databases("alice", c.databases)), id)) << c.databases;
    EXPECT_EQ(sink.reports, c.want) << c.databases;
  }
}

TEST_F(Creation, BusyAccountIsRefusedBeforeAnythingIsTouched) {
  // The lock lasts as long as held, which is to the end of the test, so the creation below meets
  // it taken.
  auto held = accounts::take_account_lock(account_named("alice"));
  ASSERT_TRUE(held);
  auto r = create(Catalog(databases("alice", 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Busy);
  // Neither directory may appear, which pins the order: the account lock is taken before any path
  // is made, any host call or any progress report.
  EXPECT_FALSE(present(tree.account_dir()));
  EXPECT_FALSE(present(tree.scratch_root()));
  EXPECT_TRUE(host.calls().empty());
  EXPECT_TRUE(sink.reports.empty());
}

TEST_F(Creation, ExistingArtifactIsAlreadyExistsAndScratchStaysUntouched) {
  fs::create_directory(tree.account_dir());
  ::chmod(tree.account_dir().c_str(), 0700);
  std::ofstream(artifact()) << "an older backup";
  // Leftovers in scratch under the same id. They must survive, because the existing artifact has
  // to be noticed before scratch is cleared for a new run.
  fs::create_directories(scratch());
  std::ofstream(scratch() / "left") << "x";
  auto r = create(Catalog(databases("alice", 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::AlreadyExists);
  EXPECT_EQ(slurp(artifact()), "an older backup");
  EXPECT_TRUE(present(scratch() / "left"));
  EXPECT_EQ(names_in(tree.account_dir()), std::vector<std::string>{kId + ".tar.gz"});
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(Creation, FailuresBeforePublishingLeaveNeitherScratchNorPartial) {
  // arrange changes a fresh bed or catalogue before the creation runs. want is compared as a whole
  // error, so the numbers it carries, such as an exit code or a ceiling and the size that passed
  // it, are checked as well as its kind.
  struct Case {
    const char* what;
    std::function<void(CreationBed&, Catalog&)> arrange;
    BackupError want;
  };
  const std::vector<Case> cases = {
      {"the catalogue fails", [](CreationBed&, Catalog& c) { c.fail = true; }, K::DatabasesUnlisted},
      {"a dump fails",
       [](CreationBed& t, Catalog&) {
         t.host.on_dump = [](const DatabaseName&, const fs::path&) -> BackupResult<std::uint64_t> {
           return core::Err{BackupError::dump_failed(2)};
         };
       },
       BackupError::dump_failed(2)},
      {"a dump over its ceiling",
       [](CreationBed& t, Catalog&) {
         // Starts from the tree's usual placement and lowers one limit, so nothing else about the
         // run differs from a creation that succeeds.
         Placement p = t.tree.placement(backup_id(kId));
         p.dump_cap = 19;  // "-- dump of alice_db0\n" is 21 bytes
         t.placement = p;
       },
       BackupError::dump_over_ceiling(19, 21)},
      {"the archiver fails",
       [](CreationBed& t, Catalog&) {
         t.host.on_archive = [](const ArchiveSpec&) -> BackupResult<std::uint64_t> {
           return core::Err{BackupError::archiver_failed(2)};
         };
       },
       BackupError::archiver_failed(2)},
      {"an archive over its ceiling",
       [](CreationBed& t, Catalog&) {
         Placement p = t.tree.placement(backup_id(kId));
         p.archive_ceiling = t.host.archive_bytes.size() - 1;
         t.placement = p;
       },
       BackupError::archive_over_ceiling(FakeBackupHost().archive_bytes.size() - 1,
                                         FakeBackupHost().archive_bytes.size())},
      {"a home that is a link",
       [](CreationBed& t, Catalog&) {
         // The home keeps its content and is still reachable through the link, so the refusal can
         // only be about the link itself.
         fs::rename(t.tree.home(), t.tree.top() / "real-home");
         fs::create_directory_symlink(t.tree.top() / "real-home", t.tree.home());
       },
       K::HomeUnmeasured},
      {"a missing home", [](CreationBed& t, Catalog&) { fs::remove_all(t.tree.home()); }, K::HomeUnmeasured},
      {"a scratch root others may read",
       [](CreationBed& t, Catalog&) {
         fs::create_directory(t.tree.scratch_root());
         ::chmod(t.tree.scratch_root().c_str(), 0755);
       },
       K::ScratchUnusable},
      {"a scratch root that is a file",
       [](CreationBed& t, Catalog&) { std::ofstream(t.tree.scratch_root()) << "x"; }, K::ScratchUnusable},
  };
  for (const auto& c : cases) {
    // A new tree for each case: several of them damage the home or the scratch root, which would
    // make the next case fail for the wrong reason.
    CreationBed t;
    Catalog catalog(databases("alice", 2));
    c.arrange(t, catalog);
    auto r = t.create(catalog);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << r.error().to_string();
    t.expect_cleaned(c.what);
  }
  // Exactly the archive ceiling passes.
  CreationBed t;
  Placement p = t.tree.placement(backup_id(kId));
  // The ceiling is inclusive. An archive of N bytes passes with a ceiling of N, while the case
  // above with N - 1 is refused.
  p.archive_ceiling = t.host.archive_bytes.size();
  t.placement = p;
  EXPECT_TRUE(t.create(Catalog()));
}

TEST_F(Creation, LeftoverPartialNeverBlocksAndStaleSidecarFailsOnlyThePublication) {
  fs::create_directory(tree.account_dir());
  ::chmod(tree.account_dir().c_str(), 0700);
  // A partial file a dead daemon left, even a link to someone's file.
  std::ofstream(tree.top() / "victim") << "keep me";
  // Opening this path for writing in the ordinary way would follow the link and truncate the
  // victim. The leftover therefore has to be removed as a link before a new partial file is made.
  fs::create_symlink(tree.top() / "victim", partial());
  std::ofstream(sidecar()) << "stale";
  ::chmod(sidecar().c_str(), 0600);
  auto r = create(Catalog());
  ASSERT_FALSE(r);
  // The creation reports failure although its artifact is already in place: the artifact is
  // published before the sidecar, and a sidecar that cannot be put down does not take the artifact
  // back.
  EXPECT_EQ(r.error().kind(), K::PublishFailed);
  EXPECT_EQ(slurp(tree.top() / "victim"), "keep me");
  EXPECT_EQ(slurp(artifact()), host.archive_bytes);  // published
  EXPECT_EQ(slurp(sidecar()), "stale");             // not someone else's to remove
  EXPECT_FALSE(present(scratch()));
  // The listing shows it as a backup it cannot read.
  auto listed = list_backups(tree.root(), account_named("alice"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The artifact's name is enough for an entry. Its sidecar holds "stale", which is not JSON, so
  // the state is Corrupt.
  EXPECT_EQ((*listed)[0].state, BackupState(UnreadableReason::Kind::Corrupt));
}

TEST_F(Creation, APartialFileThatIsNotSealedIsNeverPublished) {
  // Something gave the partial file a second link while it was written.
  host.on_archive = [&](const ArchiveSpec& spec) -> BackupResult<std::uint64_t> {
    write_whole_file(spec.archive, host.archive_bytes, O_TRUNC);
    // A second name for the same inode would let its holder change the backup after publication,
    // so a link count above one must stop it.
    fs::create_hard_link(spec.archive, tree.top() / "second-link");
    return host.archive_bytes.size();
  };
  auto r = create(Catalog());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::PublishFailed);
  EXPECT_FALSE(present(artifact()));
  // Unlike the failures in the table above, this one leaves the partial file where it is; scratch
  // is still removed.
  EXPECT_TRUE(present(partial()));
  EXPECT_FALSE(present(scratch()));
}

TEST_F(Creation, FilesAreRootOnlyWhateverTheDaemonsMask) {
  // This mask strips the owner's write bit too: a file created with 0600 would come out as 0400.
  // The expected 0600 therefore needs the mode set explicitly after creation. The mask belongs to
  // the whole process, so it is put back before any assertion can leave the test.
  const mode_t old = ::umask(0277);
  auto r = create(Catalog(databases("alice", 1)));
  ::umask(old);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(mode_of(artifact()), 0600u);
  EXPECT_EQ(mode_of(sidecar()), 0600u);
}

// A host whose dump waits until the test lets it go.
class GatedDump {
 public:
  // Wraps the dump hook the host has at this moment, so a hook set later would replace the gate.
  // The new hook keeps a pointer to this object, which must outlive any dump the host may still
  // run.
  explicit GatedDump(FakeBackupHost& host) {
    auto inner = host.on_dump;
    host.on_dump = [this, inner](const DatabaseName& db, const fs::path& path) {
      {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        // Waiting releases the mutex, so wait_entered and open can take it meanwhile. The block
        // ends before inner is called, so the dump itself runs without the lock.
        changed_.wait(lock, [&] { return open_; });
      }
      return inner(db, path);
    };
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  // The gate stays open for good: dumps that arrive later find open_ set and do not wait. Both
  // sides wait on one condition variable, hence notify_all.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(CreationIds, OneIdOnTwoAccountsIsBusyWhileTheFirstRuns) {
  BackupTree alice("alice");
  alice.add_home("bob");
  FakeBackupHost host;
  GatedDump gate(host);
  RecordingSink first_sink, second_sink;
  const auto id = backup_id(kId);
  // The async policy is needed: a deferred call would not start until get(), and wait_entered
  // below would wait for ever.
  auto first = std::async(std::launch::async, [&] {
    return create_backup(host, Catalog(databases("alice", 1)), account_named("alice"), id, alice.root(),
                         first_sink, alice.placement(id));
  });
  // From here the first creation is known to be inside its dump, holding its id, so the Busy below
  // does not depend on timing.
  gate.wait_entered();
  // The same id for bob would share alice's scratch directory.
  FakeBackupHost bob_host;
  auto second = create_backup(bob_host, Catalog(databases("bob", 1)), account_named("bob"), id,
                              alice.root(), second_sink, alice.placement(id));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), K::Busy);
  EXPECT_TRUE(bob_host.calls().empty());
  // Another id runs beside it.
  const auto other = backup_id(kOtherId);
  // Succeeds while alice's dump is still held, so a running creation blocks neither other accounts
  // nor other ids.
  EXPECT_TRUE(create_backup(bob_host, Catalog(databases("bob", 1)), account_named("bob"), other,
                            alice.root(), second_sink, alice.placement(other)));
  // Has to come before get(), which would otherwise wait for a dump that nobody lets go.
  gate.open();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(read_sidecar(alice.account_dir() / (kId + ".meta.json")).readable());
  // Once the first is done the id is free again (here it exists for bob's
  // directory only as a new backup).
  EXPECT_TRUE(create_backup(bob_host, Catalog(), account_named("bob"), id, alice.root(), second_sink,
                            alice.placement(id)));
}

// ---- Listing and deletion ------------------------------------------------------------------

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tree.account_dir());
    ::chmod(tree.account_dir().c_str(), 0700);
  }
  void put(const std::string& name, const std::string& bytes = "x") {
    std::ofstream(tree.account_dir() / name, std::ios::binary) << bytes;
  }
  // The version argument goes to the summary's outer field; the manifest inside keeps its default.
  // Passing 3 thus gives a sidecar whose outer version alone is unknown.
  std::string sidecar_text(const std::string& id, std::uint32_t version = 1) {
    BackupManifest m;
    m.account = "alice";
    m.backup_id = id;
    return to_pretty_json(BackupSummary{id, version, BackupState(ReadableBackup{m, 1, "ab"})});
  }
  core::Result<std::vector<BackupSummary>, BackupError> list() {
    return list_backups(tree.root(), account_named("alice"));
  }
  core::Result<void, BackupError> remove(const std::string& id) {
    return delete_backup(tree.root(), account_named("alice"), backup_id(id));
  }
  BackupTree tree;
};

TEST_F(Listing, OnlyArtifactsAreListedEachByItsOwnName) {
  put(kId + ".tar.gz");
  // The entry's id must come from the file name, while the manifest is handed on as written. That
  // is why the checks below expect kId outside and kOtherId inside.
  put(kId + ".meta.json", sidecar_text(kOtherId));  // names another id
  put(kOtherId + ".tar.gz.partial");
  put(kOtherId + ".meta.json", sidecar_text(kOtherId));
  put("readme.txt");
  auto listed = list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].backup_id, kId);
  EXPECT_EQ((*listed)[0].version, 1u);
  ASSERT_TRUE((*listed)[0].state.readable());
  EXPECT_EQ((*listed)[0].state.readable_backup().manifest.backup_id, kOtherId);
}

TEST_F(Listing, StatesAndVersionsOfWhatCannotBeRead) {
  const std::string dir_id = "22222222-2222-4222-8222-222222222222";
  const std::string bare_id = "33333333-3333-4333-8333-333333333333";
  const std::string v3_id = "44444444-4444-4444-8444-444444444444";
  const std::string link_id = "55555555-5555-4555-8555-555555555555";
  fs::create_directory(tree.account_dir() / (dir_id + ".tar.gz"));
  // This sidecar is valid, so had it been read the entry would show version 1 and a readable
  // state. The expected version 0 shows that it was not.
  put(dir_id + ".meta.json", sidecar_text(dir_id));  // never read for a directory
  put(bare_id + ".tar.gz");
  put(v3_id + ".tar.gz");
  put(v3_id + ".meta.json", sidecar_text(v3_id, 3));
  put("target");
  fs::create_symlink("target", tree.account_dir() / (link_id + ".tar.gz"));
  auto listed = list();
  ASSERT_TRUE(listed);
  // Keyed by id because the test does not rely on the order of the listing.
  std::map<std::string, BackupSummary> by_id;
  for (const auto& s : *listed) by_id.emplace(s.backup_id, s);
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id.at(dir_id), (BackupSummary{dir_id, 0, BackupState(UnreadableReason::Kind::NotARegularFile)}));
  EXPECT_EQ(by_id.at(link_id), (BackupSummary{link_id, 0, BackupState(UnreadableReason::Kind::NotARegularFile)}));
  EXPECT_EQ(by_id.at(bare_id), (BackupSummary{bare_id, 0, BackupState(UnreadableReason::Kind::Corrupt)}));
  EXPECT_EQ(by_id.at(v3_id), (BackupSummary{v3_id, 3, BackupState(UnreadableReason::unknown_version(3))}));
}

TEST_F(Listing, ANameThisAgentNeverMintedFailsTheWholeListing) {
  // name is the raw file name put on disk and shown is how the error must spell it. They differ
  // only for the byte FF, which is not valid UTF-8 and appears as the replacement character, EF BF
  // BD.
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"notes.tar.gz", "notes.tar.gz"},
      {"0F8E4B2A-1C3D-4E5F-8A9B-0C1D2E3F4A5B.tar.gz", "0F8E4B2A-1C3D-4E5F-8A9B-0C1D2E3F4A5B.tar.gz"},
      {".tar.gz", ".tar.gz"},
      {"bad\xFFname.tar.gz", "bad\xEF\xBF\xBDname.tar.gz"},
  };
  for (const auto& c : cases) {
    // A good artifact lies beside the bad name in each round, so the failure shows that one such
    // name spoils the whole listing and is not skipped.
    put(kId + ".tar.gz");
    put(c.name);
    auto listed = list();
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error(), BackupError::unminted_artifact_name(c.shown));
    fs::remove(tree.account_dir() / c.name);
  }
}

TEST_F(Listing, DeletionTable) {
  // No account directory at all.
  BackupTree bare("bob");
  EXPECT_EQ(delete_backup(bare.root(), account_named("bob"), backup_id(kId)).error().kind(), K::NoSuchBackup);

  // Artifact and sidecar go; the second time there is nothing.
  put(kId + ".tar.gz");
  put(kId + ".meta.json", sidecar_text(kId));
  ASSERT_TRUE(remove(kId));
  EXPECT_TRUE(names_in(tree.account_dir()).empty());
  EXPECT_EQ(remove(kId).error().kind(), K::NoSuchBackup);

  // A sidecar already gone is no failure; a sidecar alone is no backup.
  put(kId + ".tar.gz");
  EXPECT_TRUE(remove(kId));
  put(kId + ".meta.json", sidecar_text(kId));
  // The artifact decides whether a backup exists, so a lone sidecar is not deleted. The test
  // clears it away itself in the next line.
  EXPECT_EQ(remove(kId).error().kind(), K::NoSuchBackup);
  fs::remove(tree.account_dir() / (kId + ".meta.json"));

  // A link named like an artifact goes as a link.
  std::ofstream(tree.top() / "target") << "keep";
  fs::create_symlink(tree.top() / "target", tree.account_dir() / (kId + ".tar.gz"));
  EXPECT_TRUE(remove(kId));
  EXPECT_EQ(slurp(tree.top() / "target"), "keep");
  EXPECT_TRUE(names_in(tree.account_dir()).empty());

  // A directory named like one cannot be removed this way.
  fs::create_directory(tree.account_dir() / (kId + ".tar.gz"));
  // The name is there but cannot be unlinked, so the answer is DeleteFailed and not NoSuchBackup.
  EXPECT_EQ(remove(kId).error().kind(), K::DeleteFailed);
  fs::remove(tree.account_dir() / (kId + ".tar.gz"));

  // Another operation on the account.
  put(kId + ".tar.gz");
  {
    // The inner block ends the lock's life. The deletion after it succeeds, which also shows that
    // the Busy refusal had left the artifact alone.
    auto held = accounts::take_account_lock(account_named("alice"));
    EXPECT_EQ(remove(kId).error().kind(), K::Busy);
  }
  EXPECT_TRUE(remove(kId));
}

TEST_F(Listing, EmptyWhenOnlySidecarsAndPartialsAreThere) {
  put(kId + ".meta.json", sidecar_text(kId));
  put(kId + ".tar.gz.partial");
  auto listed = list();
  // An account directory without artifacts is a success with an empty list, not an error.
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace qorin::ops::backup

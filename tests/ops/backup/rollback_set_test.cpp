// Setting a killed restore's rollback set aside before the scratch
// directory of the same backup id is used again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "fake_host.hpp"
#include "core/process/account_work.hpp"
#include "ops/backup/backup_id_claims.hpp"
#include "ops/backup/ended_scratch.hpp"
#include "ops/backup/model/backup_json.hpp"
#include "ops/backup/rollback_set.hpp"
#include "ops/backup/settle_set.hpp"
#include "support/read_back.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;

using ::qorin::test::tools::slurp;

class RollbackSet : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qorin-rollback-set.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { fs::remove_all(root_); }
  // A scratch directory of the backup id whose rollback set holds `dump`.
  fs::path killed_restore(const std::string& dump) {
    const fs::path scratch = root_ / "backup" / "id";
    fs::create_directories(scratch / "rollback");
    std::ofstream(scratch / "rollback" / "shop.sql") << dump;
    return scratch;
  }
  fs::path root_;
};

// Three restores of one backup killed within the same second: every set is
// kept, none replaces another, and the newest has the largest number.
TEST_F(RollbackSet, SetsAsideWithinOneSecondEachUnderItsOwnName) {
  for (const char* dump : {"first", "second", "third"}) {
    const fs::path scratch = killed_restore(dump);
    ASSERT_TRUE(set_aside_rollback_set(scratch, 1000)) << dump;
    EXPECT_FALSE(fs::exists(scratch)) << dump;
  }
  const fs::path base = root_ / "backup";
  EXPECT_EQ(slurp(base / "id.kept-1000" / "rollback" / "shop.sql"), "first");
  EXPECT_EQ(slurp(base / "id.kept-1001" / "rollback" / "shop.sql"), "second");
  EXPECT_EQ(slurp(base / "id.kept-1002" / "rollback" / "shop.sql"), "third");
}

TEST_F(RollbackSet, AnEmptyOrMissingRollbackSetStaysWhereItIs) {
  const fs::path scratch = root_ / "backup" / "id";
  fs::create_directories(scratch / "rollback");
  EXPECT_TRUE(set_aside_rollback_set(scratch, 1000));
  EXPECT_TRUE(fs::exists(scratch / "rollback"));
  fs::remove(scratch / "rollback");
  EXPECT_TRUE(set_aside_rollback_set(scratch, 1000));
  EXPECT_TRUE(fs::exists(scratch));
  EXPECT_FALSE(fs::exists(root_ / "backup" / "id.kept-1000"));
}

// Settling one database's dump with the server, by its recorded step and
// what the server says: a reload is tried only where the DROP ran (or may
// have), a database half-loaded is dropped before its dump goes back, a
// failed load leaves it missing and the reload still due, and a server that
// does not answer changes nothing.
TEST_F(RollbackSet, EachRecordedStepSettlesAsTheServerAllows) {
  const std::string kDump = "CREATE TABLE t (x INT);\n-- Dump completed on 2026-12-13\n";
  using Answers = std::vector<std::optional<bool>>;
  struct Case {
    const char* what;
    DumpState state;
    Answers exists;  // the server's answers in turn, the last one repeated
    bool load_ok;
    std::vector<std::string> calls;  // after database_exists
    bool dump_kept;
    std::optional<DumpState> after;  // nothing: the entry (and here the set) is gone
    std::uint64_t limit = 16u << 20;
    bool swap_pending = false;
    bool marker_left = false;
    std::optional<bool> drop_running = false;  // a DROP of it still runs in the server
    std::uint32_t load_error = 1064;           // the server's error number a failed load ends on
    bool marked = true;                        // a present database bears the entry's load mark
  };
  const std::string dump_path = (root_ / "backup" / "id" / "rollback" / "bob_shop.sql").string();
  const std::string load = "load_dump bob_shop " + dump_path;
  // A database of the daemon's own load is dumped before it is dropped (the
  // account could write into it since): a copy with no row is not kept.
  const std::string keep = "dump_database bob_shop " +
                           (root_ / "backup" / "id" / "rollback" / "bob_shop.dropped-1700000000.sql").string();
  const Case cases[] = {
      {"cut while dumping", DumpState::Dumping, {true}, true, {}, false, std::nullopt},
      {"dumped, never dropped", DumpState::Dumped, {true}, true, {}, false, std::nullopt},
      {"drop never ran", DumpState::Dropping, {true}, true, {}, false, std::nullopt},
      // The DROP outlived its client: ended, and what it left goes before
      // the dump goes back.
      {"drop still running", DumpState::Dropping, {true}, true,
       {"end_running_drop bob_shop", "database_exists bob_shop", "drop_database bob_shop", load}, false,
       std::nullopt, 16u << 20, false, false, true},
      {"cannot tell whether a drop runs", DumpState::Dropping, {true}, true, {"end_running_drop bob_shop"}, true,
       DumpState::Dropping, 16u << 20, false, false, std::nullopt},
      {"drop ran", DumpState::Dropping, {false}, true, {load}, false, std::nullopt},
      {"dropped, missing", DumpState::Dropped, {false}, true, {load}, false, std::nullopt},
      // Present after the daemon's DROP, with nothing loaded by it since:
      // someone else's database, left alone; the dump is kept.
      {"dropped, made again by someone else", DumpState::Dropped, {true}, true, {}, true, DumpState::Kept},
      {"half loaded from the backup", DumpState::Loading, {true}, true, {"now_unix", keep, "drop_database bob_shop", load}, false,
       std::nullopt},
      {"half reloaded", DumpState::Reloading, {true}, true, {"now_unix", keep, "drop_database bob_shop", load}, false, std::nullopt},
      {"the swap abandoned", DumpState::Loaded, {true}, true, {"now_unix", keep, "drop_database bob_shop", load}, false, std::nullopt,
       16u << 20, true},
      {"the swap left to its marker", DumpState::Loaded, {true}, true, {}, true, DumpState::Loaded, 16u << 20, true,
       true},
      // Refused for its content (a syntax error here): kept and never tried
      // again; what the failed load made goes, and nothing else is dropped.
      {"load refused", DumpState::Dropping, {false}, false, {load, "database_exists bob_shop"}, true,
       DumpState::Kept},
      {"load refused after creating it", DumpState::Dropped, {false, true}, false,
       {load, "database_exists bob_shop", "drop_database bob_shop"}, true, DumpState::Kept},
      {"a row over the packet limit", DumpState::Dropped, {false, true}, false,
       {load, "database_exists bob_shop", "drop_database bob_shop"}, true, DumpState::Kept, 16u << 20, false, false,
       false, 1153},
      {"a character set the server lacks", DumpState::Dropped, {false, true}, false,
       {load, "database_exists bob_shop", "drop_database bob_shop"}, true, DumpState::Kept, 16u << 20, false, false,
       false, 1115},
      // A load that ended for a passing reason stays due: the next round
      // drops what it made and loads the dump again.
      {"a tenant's lock held past the wait", DumpState::Dropped, {false}, false, {load}, true, DumpState::Reloading,
       16u << 20, false, false, false, 1205},
      {"a statement past its time", DumpState::Dropped, {false}, false, {load}, true, DumpState::Reloading, 16u << 20,
       false, false, false, 1969},
      {"its session killed", DumpState::Dropped, {false}, false, {load}, true, DumpState::Reloading, 16u << 20, false,
       false, false, 1927},
      {"server gone during the load", DumpState::Dropped, {false}, false, {load}, true, DumpState::Reloading,
       16u << 20, false, false, false, 2013},
      {"no error number reported", DumpState::Dropped, {false}, false, {load}, true, DumpState::Reloading, 16u << 20,
       false, false, false, 0},
      {"a statement over the server's limit", DumpState::Dropped, {false}, true, {}, true, DumpState::Kept, 30},
      {"server silent", DumpState::Dropped, {std::nullopt}, true, {}, true, DumpState::Dropped},
      {"replaced: an only copy", DumpState::Loaded, {true}, true, {}, true, DumpState::Loaded},
      // Present without the load's mark: the tenant made it after the DROP,
      // before the load ran. It stays as it is; the dump is kept beside it.
      {"load recorded, made again by the tenant", DumpState::Loading, {true}, true, {}, true, DumpState::Kept,
       16u << 20, false, false, false, 1064, false},
      {"reload recorded, made again by the tenant", DumpState::Reloading, {true}, true, {}, true, DumpState::Kept,
       16u << 20, false, false, false, 1064, false},
      {"the swap abandoned, made again by the tenant", DumpState::Loaded, {true}, true, {}, true, DumpState::Kept,
       16u << 20, true, false, false, 1064, false},
  };
  const std::string kMark = "qorin-load-0123";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "backup");
    const fs::path set = root_ / "backup" / "id";
    fs::create_directories(set / "rollback");
    std::ofstream(set / "rollback" / "bob_shop.sql") << kDump;
    const RollbackLedger ledger{1, "bob", 1234, {{"bob_shop", c.state, false, kMark}}, c.swap_pending};
    ASSERT_TRUE(write_ledger(set, ledger));
    fs::remove_all(root_ / "restore");
    fs::create_directories(root_ / "restore");
    if (c.marker_left) std::ofstream(root_ / "restore" / "bob.id.swap") << "{}";
    testing::FakeBackupHost host;
    if (c.marked) host.marks["bob_shop"] = kMark;
    std::size_t asked = 0;
    host.on_exists = [&](const auto&) { return c.exists.at(std::min(asked++, c.exists.size() - 1)); };
    host.on_limit = [&] { return std::optional<std::uint64_t>(c.limit); };
    host.on_running_drop = [&](const auto&) { return c.drop_running; };
    host.on_load = [&](const auto&, const auto&) -> BackupResult<void> {
      if (c.load_ok) return core::Unit{};
      return core::Err{BackupError::load_failed(1, c.load_error)};
    };
    const Settlement s = settle_set_lock_held(host, set, ledger, root_ / "restore");
    std::vector<std::string> calls = host.calls();
    if (!calls.empty() && calls.front().starts_with("database_exists")) calls.erase(calls.begin());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(fs::exists(set / "rollback" / "bob_shop.sql"), c.dump_kept);
    const bool due = c.after == DumpState::Dropping || c.after == DumpState::Dropped ||
                     c.after == DumpState::Reloading || (c.after == DumpState::Loaded && c.swap_pending);
    EXPECT_EQ(s.reload_due, due);
    EXPECT_EQ(s.only_copy, (c.after == DumpState::Loaded && !c.swap_pending) || c.after == DumpState::Kept);
    EXPECT_EQ(s.reload_failed.size() + s.left_alone.size(), c.after == DumpState::Kept ? 1u : 0u);
    EXPECT_EQ(s.left_alone.size(), c.marked ? 0u : 1u);
    if (c.after) {
      EXPECT_EQ(read_ledger(set)->databases.at(0).state, *c.after);
    } else {
      EXPECT_FALSE(fs::exists(set));
    }
  }
}

// A database the restore created has no dump; its ledger entry alone says
// whether it goes back to not existing: while the restore never reached its
// swap (a load cut short, or loaded and the swap abandoned) it is dropped
// and forgotten; with its marker left, or once the home is swapped in, it
// stays. An entry of an earlier agent, without the mark, is never dropped.
TEST_F(RollbackSet, ADatabaseTheRestoreCreatedIsDroppedOnlyWhileItsSwapIsAbandoned) {
  // Plain values only: at -O3 GCC 12 warns (maybe-uninitialized) about the
  // unwinding path of an array whose elements own strings.
  struct Case {
    const char* what;
    DumpState state;
    bool created;
    bool swap_pending;
    bool marker_left;
    bool drop_ok;
    bool drop_called;
    bool stays;  // the entry is still in the ledger
    bool marked = true;  // present, bearing the load's mark (else the tenant's)
  };
  const Case cases[] = {
      {"load cut short", DumpState::Loading, true, true, false, true, true, false},
      {"loaded, the swap abandoned", DumpState::Loaded, true, true, false, true, true, false},
      {"loaded, the swap left to its marker", DumpState::Loaded, true, true, true, true, false, true},
      {"loaded, the home swapped in", DumpState::Loaded, true, false, false, true, false, false},
      {"the drop refused", DumpState::Loaded, true, true, false, false, true, true},
      {"an earlier agent's entry", DumpState::Loaded, false, true, false, true, false, false},
      // Its load never ran, and the tenant made the name while the daemon
      // was down: left as it is, and forgotten.
      {"load recorded, made by the tenant", DumpState::Loading, true, true, false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LedgerEntry entry{"bob_shop", c.state, c.created, "qorin-load-0123"};
    std::vector<std::string> calls;
    if (c.drop_called || !c.marked) calls.push_back("database_exists bob_shop");
    if (c.drop_called) {
      // Dumped before it goes (the account could write into it since); a
      // dump without a row is not kept.
      calls.push_back("now_unix");
      calls.push_back("dump_database bob_shop " + (root_ / "backup" / "id" / "rollback" / "bob_shop.dropped-1700000000.sql").string());
      calls.push_back("drop_database bob_shop");
    }
    fs::remove_all(root_ / "backup");
    fs::remove_all(root_ / "restore");
    const fs::path set = root_ / "backup" / "id";
    fs::create_directories(set / "rollback");
    fs::create_directories(root_ / "restore");
    if (c.marker_left) std::ofstream(root_ / "restore" / "bob.id.swap") << "{}";
    const RollbackLedger ledger{1, "bob", 1234, {entry}, c.swap_pending};
    ASSERT_TRUE(write_ledger(set, ledger));
    testing::FakeBackupHost host;
    if (c.marked) host.marks["bob_shop"] = entry.mark;
    host.on_drop = [&](const auto&) -> BackupResult<void> {
      if (c.drop_ok) return core::Unit{};
      return core::Err{BackupError::drop_failed(1)};
    };
    const Settlement s = settle_set_lock_held(host, set, ledger, root_ / "restore");
    EXPECT_EQ(host.calls(), calls);
    EXPECT_EQ(s.dropped.size(), !c.drop_called || !c.drop_ok ? 0u : 1u);
    EXPECT_EQ(s.left_alone.size(), c.marked ? 0u : 1u);
    EXPECT_EQ(s.reload_due, c.stays);
    EXPECT_FALSE(s.only_copy);
    const auto after = read_ledger(set);
    // A drop that failed counts as a try of the reload.
    LedgerEntry stayed = entry;
    if (c.drop_called && !c.drop_ok) stayed.tries = 1;
    EXPECT_EQ(after ? after->databases : std::vector<LedgerEntry>{},
              c.stays ? std::vector<LedgerEntry>{stayed} : std::vector<LedgerEntry>{});
  }
}

// What the daemon drops to load a database back, or to undo a creation,
// may hold rows the account wrote since the restore: it is dumped into the
// set first and kept there as an only copy, under a name of its own, before
// anything is dropped; without that copy nothing is dropped. A database
// that no longer bears the load's mark when the DROP's session reads it is
// left as it is.
TEST_F(RollbackSet, WhatASettlementDropsIsKeptFirstWhenItHoldsRows) {
  struct Case {
    const char* what;
    DumpState state;
    bool created;
    bool dump_ok;
    bool mark_changes;  // another client's database under the name by the DROP's session
    bool dropped;
    bool kept;          // a copy is kept
  };
  const Case cases[] = {
      {"half reloaded", DumpState::Reloading, false, true, false, true, true},
      {"the swap abandoned", DumpState::Loaded, false, true, false, true, true},
      {"created, the swap abandoned", DumpState::Loaded, true, true, false, true, true},
      {"the copy failed", DumpState::Reloading, false, false, false, false, false},
      {"created, the copy failed", DumpState::Loaded, true, false, false, false, false},
      {"made again before the drop", DumpState::Reloading, false, true, true, false, true},
  };
  const std::string kMark = "qorin-load-0123";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "backup");
    fs::remove_all(root_ / "restore");
    const fs::path set = root_ / "backup" / "id";
    fs::create_directories(set / "rollback");
    fs::create_directories(root_ / "restore");
    if (!c.created) std::ofstream(set / "rollback" / "bob_shop.sql") << "CREATE TABLE t (x INT);\n-- Dump completed\n";
    const RollbackLedger ledger{1, "bob", 1234, {{"bob_shop", c.state, c.created, kMark}}, true};
    ASSERT_TRUE(write_ledger(set, ledger));
    testing::FakeBackupHost host;
    host.marks["bob_shop"] = kMark;
    host.on_dump = [&](const auto&, const fs::path& path) -> BackupResult<std::uint64_t> {
      if (!c.dump_ok) return core::Err{BackupError::dump_failed(2)};
      std::ofstream(path) << "CREATE TABLE t (x INT);\nINSERT INTO `t` VALUES (4242);\n";
      // Read by the DROP's session after the copy.
      if (c.mark_changes) host.marks["bob_shop"] = "someone else's";
      return 1;
    };
    const Settlement s = settle_set_lock_held(host, set, ledger, root_ / "restore");
    const std::vector<std::string> calls = host.calls();
    const bool drop_called = std::find(calls.begin(), calls.end(), "drop_database bob_shop") != calls.end();
    EXPECT_EQ(drop_called, c.dropped);
    const fs::path copy = set / "rollback" / "bob_shop.dropped-1700000000.sql";
    EXPECT_EQ(fs::exists(copy), c.kept);
    EXPECT_EQ(s.kept_before_drop.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_NE(slurp(copy).find("4242"), std::string::npos);
      // Recorded as an only copy: the set stays for an operator.
      const auto after = read_ledger(set);
      ASSERT_TRUE(after);
      const LedgerEntry* entry = const_cast<RollbackLedger&>(*after).find("bob_shop.dropped-1700000000");
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->state, DumpState::Kept);
      EXPECT_TRUE(s.only_copy);
    }
    if (!c.dropped) {
      EXPECT_TRUE(s.reload_due || !s.left_alone.empty());
    }
  }
}

// Only the uid a set was made for: a later account of the same name neither
// gets its dumps loaded nor counts them, and deleting an account removes
// its own sets alone.
TEST_F(RollbackSet, SetsActOnlyForTheirUid) {
  for (const auto& [dir, uid] : {std::pair{"old", 1001u}, std::pair{"new", 1002u}}) {
    fs::create_directories(root_ / "backup" / dir / "rollback");
    std::ofstream(root_ / "backup" / dir / "rollback" / "bob_shop.sql") << "-- Dump completed\n";
    ASSERT_TRUE(write_ledger(root_ / "backup" / dir, {1, "bob", uid, {{"bob_shop", DumpState::Dropped}}}));
  }
  testing::FakeBackupHost host;
  host.on_exists = [](const auto&) -> std::optional<bool> { return std::nullopt; };
  const auto bob = core::validation::AccountName::parse("bob").value();
  const AccountSets sets = settle_account_sets_lock_held(host, root_, bob, 1002);
  EXPECT_EQ(sets.reload_due, (std::vector<fs::path>{root_ / "backup" / "new"}));
  EXPECT_EQ(sets_awaiting_reload(root_, 1001), (std::vector<fs::path>{root_ / "backup" / "old"}));

  const fs::path restore_root = root_ / "restore";
  fs::create_directories(restore_root / "bob.x");
  fs::create_directories(restore_root / "bob.previous.x");
  fs::create_directories(restore_root / "alice.y");
  forget_account_restores(bob, 1001, root_, restore_root);
  EXPECT_FALSE(fs::exists(root_ / "backup" / "old"));
  EXPECT_TRUE(fs::exists(root_ / "backup" / "new"));
  // Trees of another uid than 1001 stay.
  EXPECT_TRUE(fs::exists(restore_root / "bob.x"));
  EXPECT_TRUE(fs::exists(restore_root / "alice.y"));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((restore_root / "bob.x").c_str(), 1001, 1001), 0);
    ASSERT_EQ(::chown((restore_root / "bob.previous.x").c_str(), 1001, 1001), 0);
    forget_account_restores(bob, 1001, root_, restore_root);
    EXPECT_FALSE(fs::exists(restore_root / "bob.x"));
    EXPECT_FALSE(fs::exists(restore_root / "bob.previous.x"));
    EXPECT_TRUE(fs::exists(restore_root / "alice.y"));
  }
}

// The deletion removes the scratch that ended work left (a backup's dumps
// its own clean-up could not remove), on the very thread whose work was
// ended, and nothing that is still someone's: a running operation's, a
// rollback set, one an earlier agent left, one moved aside.
TEST_F(RollbackSet, TheDeletionRemovesOnlyTheScratchOfEndedWork) {
  struct Row {
    const char* what;
    const char* id;
    bool ledger;
    bool rollback_dump;
    bool claimed;
    bool removed;
  };
  const Row rows[] = {
      {"an ended backup's", "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a01", false, false, false, true},
      {"a running one's", "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a02", false, false, true, false},
      {"a restore set", "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a03", true, false, false, false},
      {"an earlier agent's set", "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a04", false, true, false, false},
      {"a set moved aside", "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a05.kept-1", false, false, false, false},
  };
  std::vector<BackupIdClaim> held;
  for (const Row& row : rows) {
    const fs::path dir = root_ / "backup" / row.id;
    fs::create_directories(dir / "databases" / "deeper");
    std::ofstream(dir / "databases" / "bob_shop.sql") << "INSERT INTO t VALUES (1);\n";
    std::ofstream(dir / "databases" / "deeper" / "x") << "x";
    std::ofstream(dir / "manifest.json") << "{}";
    if (row.ledger) {
      ASSERT_TRUE(write_ledger(dir, {1, "bob", 1001, {{"bob_shop", DumpState::Kept}}}));
    }
    if (row.rollback_dump) {
      fs::create_directories(dir / "rollback");
      std::ofstream(dir / "rollback" / "bob_shop.sql") << "-- Dump completed\n";
    }
    if (row.claimed) held.push_back(claim_backup_id(core::validation::BackupId::parse(row.id).value()).value());
  }
  {
    core::AccountWorkScope work("bob");
    core::cancel_account_work("bob");
    forget_ended_scratch(root_);
  }
  for (const Row& row : rows) {
    EXPECT_EQ(fs::exists(root_ / "backup" / row.id), !row.removed) << row.what;
  }
}

// The ledger's JSON: compact, and read back strictly.
TEST_F(RollbackSet, LedgersReadBackStrictly) {
  const RollbackLedger ledger{1, "bob", 1001, {{"bob_shop", DumpState::Dropping}, {"bob_blog", DumpState::Loaded}}};
  const std::string text = to_compact_json(ledger);
  EXPECT_EQ(text,
            "{\"version\":1,\"account\":\"bob\",\"uid\":1001,\"databases\":[{\"name\":\"bob_shop\","
            "\"state\":\"dropping\"},{\"name\":\"bob_blog\",\"state\":\"loaded\"}]}");
  EXPECT_EQ(parse_rollback_ledger(text), ledger);
  // A database the restore created says so; an earlier agent's entry, which
  // cannot, reads as one that existed.
  const RollbackLedger made{1, "bob", 1001, {{"bob_new", DumpState::Loading, true}}, true};
  EXPECT_EQ(to_compact_json(made),
            "{\"version\":1,\"account\":\"bob\",\"uid\":1001,\"databases\":[{\"name\":\"bob_new\","
            "\"state\":\"loading\",\"created\":true}],\"swap_pending\":true}");
  EXPECT_EQ(parse_rollback_ledger(to_compact_json(made)), made);
  // A load's mark is kept with its entry; an earlier agent's entry has none.
  const RollbackLedger marked{1, "bob", 1001, {{"bob_shop", DumpState::Loading, false, "qorin-load-00ff"}}};
  EXPECT_EQ(to_compact_json(marked),
            "{\"version\":1,\"account\":\"bob\",\"uid\":1001,\"databases\":[{\"name\":\"bob_shop\","
            "\"state\":\"loading\",\"mark\":\"qorin-load-00ff\"}]}");
  EXPECT_EQ(parse_rollback_ledger(to_compact_json(marked)), marked);
  // The failed tries of a reload are kept with its entry; none is written
  // as no key, which an earlier agent's entry reads as.
  const RollbackLedger tried{1, "bob", 1001, {{"bob_shop", DumpState::Reloading, false, "qorin-load-00ff", 3}}};
  EXPECT_EQ(to_compact_json(tried),
            "{\"version\":1,\"account\":\"bob\",\"uid\":1001,\"databases\":[{\"name\":\"bob_shop\","
            "\"state\":\"reloading\",\"mark\":\"qorin-load-00ff\",\"tries\":3}]}");
  EXPECT_EQ(parse_rollback_ledger(to_compact_json(tried)), tried);
  EXPECT_EQ(parse_rollback_ledger(R"({"version":1,"account":"bob","uid":1,"databases":[{"name":"b","state":"loading"}]})")
                ->databases.at(0)
                .mark,
            "");
  EXPECT_EQ(parse_rollback_ledger(R"({"version":1,"account":"bob","uid":1,"databases":[{"name":"b","state":"loaded"}]})")
                ->databases.at(0)
                .created,
            false);
  for (const char* bad : {R"({"version":1,"account":"bob","uid":1,"databases":[{"name":"b","state":"loaded","created":1}]})",
                          R"({"version":1,"account":"bob","uid":1,"databases":[{"name":"b","state":"loading","mark":1}]})",
                          R"({"version":1,"account":"bob","uid":1,"databases":[{"name":"b","state":"loading","tries":-1}]})",
                          R"({"version":1,"account":"bob","uid":1,"databases":[{"name":"b","state":"loading","tries":"3"}]})",
                          R"({"version":2,"account":"bob","uid":1,"databases":[]})",
                          R"({"version":1,"account":"bob","databases":[]})",
                          R"({"version":1,"account":"bob","uid":1,"uid":2,"databases":[]})",
                          R"({"version":1,"account":"bob","uid":1,"databases":[{"name":"b","state":"gone"}]})"}) {
    EXPECT_FALSE(parse_rollback_ledger(bad)) << bad;
  }
}


// A creation of a database name is refused while a set still counts it as
// its restore's own: its reload is due, or it was loaded for a home swap
// still pending. A duplicate, a kept only copy, or a set of another name
// leaves the name free.
TEST_F(RollbackSet, ARestoreOwnsANameWhileItsReloadIsDue) {
  const struct {
    DumpState state;
    bool swap_pending;
    bool owns;
  } cases[] = {
      {DumpState::Dumping, false, false}, {DumpState::Dumped, false, false}, {DumpState::Dropping, false, true},
      {DumpState::Dropped, false, true},  {DumpState::Loading, false, true}, {DumpState::Reloading, false, true},
      {DumpState::Loaded, true, true},    {DumpState::Loaded, false, false}, {DumpState::Kept, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(dump_state_name(c.state)) + (c.swap_pending ? ", swap pending" : ""));
    fs::remove_all(root_ / "backup");
    const fs::path set = killed_restore("-- dump\n");
    ASSERT_TRUE(write_ledger(set, {1, "bob", 1234, {{"bob_shop", c.state}}, c.swap_pending}));
    EXPECT_EQ(restore_owns_database("bob_shop", root_), c.owns);
    EXPECT_FALSE(restore_owns_database("bob_blog", root_));
  }
}

}  // namespace
}  // namespace qorin::ops::backup

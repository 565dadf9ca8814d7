// The per-account lock. Built twice: as a plain test, and with ThreadSanitizer
// (which also reports a mutex unlocked by a thread that did not lock it, the
// fault a guard dropped on another thread would be with a std::mutex).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ops/accounts/account_lock.hpp"

namespace qorin::ops::accounts {
namespace {

core::validation::AccountName name(std::string_view text) {
  return core::validation::AccountName::parse(text).value();
}

TEST(AccountLock, ASecondTakeIsRefusedUntilTheGuardIsDropped) {
  auto first = take_account_lock(name("lock_busy"));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(take_account_lock(name("lock_busy")).has_value());
  EXPECT_FALSE(take_account_lock(name("lock_busy")).has_value());  // not re-entrant either
  first.reset();
  EXPECT_TRUE(take_account_lock(name("lock_busy")).has_value());
}

TEST(AccountLock, DifferentAccountsAreIndependent) {
  auto a = take_account_lock(name("lock_one"));
  auto b = take_account_lock(name("lock_two"));
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(b.has_value());
}

TEST(AccountLock, OneNameKeepsOneCellForTheLifeOfTheRegistry) {
  AccountLockRegistry registry;
  EXPECT_EQ(registry.size(), 0u);
  const AccountLockCell* cell = nullptr;
  {
    auto g = registry.try_lock("shop");
    ASSERT_TRUE(g.has_value());
    cell = g->cell();
  }
  auto again = registry.try_lock("shop");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->cell(), cell);
  EXPECT_EQ(registry.size(), 1u);
  auto other = registry.try_lock("blog");
  EXPECT_EQ(registry.size(), 2u);
}

TEST(AccountLock, AMovedGuardStillHoldsAndReleasesOnce) {
  auto g = take_account_lock(name("lock_moved"));
  ASSERT_TRUE(g.has_value());
  AccountLockGuard moved = std::move(*g);
  g.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(take_account_lock(name("lock_moved")).has_value());
  {
    AccountLockGuard gone = std::move(moved);
  }
  EXPECT_TRUE(take_account_lock(name("lock_moved")).has_value());
}

TEST(AccountLock, ManyThreadsRacingForOneAccountGetOneGuard) {
  for (int round = 0; round < 20; ++round) {
    constexpr int kThreads = 64;
    std::atomic<int> parked{0};
    std::atomic<int> go{0};
    std::atomic<int> awake{0};
    std::atomic<int> winners{0};
    std::vector<std::optional<AccountLockGuard>> held(kThreads);
    std::vector<std::thread> threads;
    // The threads sleep until the last one exists: spinning while the rest
    // are created cost seconds of every core and starved their creation.
    // Once woken they spin only until all are awake, so the takes still
    // come together.
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        parked.fetch_add(1);
        parked.notify_one();
        go.wait(0);
        awake.fetch_add(1);
        while (awake.load() < kThreads) std::this_thread::yield();
        held[i] = take_account_lock(name("lock_race"));
        if (held[i]) winners.fetch_add(1);
      });
    }
    for (int n = parked.load(); n < kThreads; n = parked.load()) parked.wait(n);
    go.store(1);
    go.notify_all();
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1) << "round " << round;
  }
}

TEST(AccountLock, AGuardDroppedOnAnotherThreadFreesTheAccount) {
  // Work moves between threads of the blocking pool: the thread that takes
  // the lock is not always the one that finishes the operation.
  int shared_state = 0;
  auto g = take_account_lock(name("lock_handed"));
  ASSERT_TRUE(g.has_value());
  shared_state = 1;
  std::thread other([guard = std::move(*g), &shared_state]() mutable {
    shared_state = 2;  // the holder's work, on this thread
    AccountLockGuard dropped = std::move(guard);
  });
  other.join();
  g.reset();
  auto next = take_account_lock(name("lock_handed"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(shared_state, 2);

  // And across a live hand-over: taken here, dropped there while this thread
  // waits to take it again.
  std::optional<AccountLockGuard> handed = std::move(next);
  std::atomic<bool> released{false};
  std::thread dropper([&] {
    handed.reset();
    released.store(true);
  });
  while (!take_account_lock(name("lock_handed")).has_value()) std::this_thread::yield();
  dropper.join();
  EXPECT_TRUE(released.load());
}

// The deletion and the login lock do not queue behind the account's work:
// they end it (here, the holder lets go when told) and take the lock; the
// work, answering after it let go, still finds why it was ended, until the
// taker is done. A holder that never lets go leaves the taker without the
// lock once its wait is over, and the mark goes.
TEST(AccountLock, ATakerWithPrecedenceEndsTheHoldersWorkAndTakesTheLock) {
  struct Row {
    const char* account;
    Precedence why;
    bool holder_lets_go;
  };
  const Row rows[] = {
      {"first_deleted", Precedence::Deletion, true},
      {"first_locked", Precedence::LoginLock, true},
      {"first_held", Precedence::Deletion, false},
  };
  testing::set_precedence_wait(std::chrono::seconds(2));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.account);
    auto held = take_account_lock(name(row.account));
    ASSERT_TRUE(held);
    const std::uint64_t work_started = account_work_rounds(row.account);
    std::atomic<bool> told{false};
    std::optional<Precedence> seen_by_holder;
    std::thread holder([&] {
      told.wait(false);
      if (row.holder_lets_go) {
        held.reset();
        seen_by_holder = account_work_ended_since(row.account, work_started);
      }
    });
    int ended = 0;
    auto taken = take_account_lock_first(name(row.account), row.why, [&] {
      ++ended;
      told = true;
      told.notify_all();
    });
    holder.join();
    EXPECT_GE(ended, 1);
    EXPECT_EQ(taken.has_value(), row.holder_lets_go);
    if (row.holder_lets_go) {
      EXPECT_EQ(seen_by_holder, row.why);
      EXPECT_EQ(account_work_ending(row.account), row.why);
      // Work that started after the last round was not ended by it: it
      // keeps its own answer.
      EXPECT_EQ(account_work_ended_since(row.account, account_work_rounds(row.account)), std::nullopt);
      taken.reset();
    } else {
      held.reset();
    }
    EXPECT_EQ(account_work_ending(row.account), std::nullopt);
    EXPECT_TRUE(take_account_lock(name(row.account)));
  }
  testing::set_precedence_wait(kPrecedenceWait);
}

// Asking about names makes no cells, and cells that nobody holds are swept
// out as the registry grows, while a held one stays the name's lock.
TEST(AccountLock, CellsNobodyHoldsDoNotPileUp) {
  const std::size_t before = ACCOUNT_LOCKS.size();
  for (int i = 0; i < 1000; ++i) {
    const std::string asked = "asked" + std::to_string(i);
    EXPECT_EQ(account_work_ending(asked), std::nullopt);
    EXPECT_EQ(account_work_ended_since(asked, account_work_rounds(asked)), std::nullopt);
  }
  EXPECT_EQ(ACCOUNT_LOCKS.size(), before);

  AccountLockRegistry registry;
  auto kept = registry.try_lock("kept");
  ASSERT_TRUE(kept);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(registry.try_lock("passing" + std::to_string(i)));
  EXPECT_LT(registry.size(), 200u);
  EXPECT_FALSE(registry.try_lock("kept"));
  kept.reset();
  EXPECT_TRUE(registry.try_lock("kept"));
}

}  // namespace
}  // namespace qorin::ops::accounts

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "agent/server/blocking_pool.hpp"

namespace qorin::agent::server {
namespace {

// Returns once `pool`'s shutdown has begun: from then on it refuses new
// work, and what the shutdown drops is already out of reach. The pieces
// offered before that are empty and may run or be dropped.
void wait_until_shutting_down(BlockingPool& pool) {
  while (pool.submit([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(BlockingPool, GrowsOnDemandSoBlockedWorkDoesNotHoldBackOtherWork) {
  BlockingPool pool(64);
  std::latch all_started(32);
  std::atomic<bool> release{false};
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      all_started.count_down();
      while (!release) std::this_thread::yield();
    }));
  }
  all_started.wait();  // would never return if the pool did not grow to 32 threads
  EXPECT_GE(pool.threads(), 32u);
  release = true;
  pool.shutdown_and_wait();
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, NeverExceedsItsLimitAndQueuesTheRest) {
  BlockingPool pool(2);
  std::atomic<int> concurrent{0}, peak{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    pool.submit([&] {
      int now = ++concurrent;
      int p = peak;
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --concurrent;
      ++done;
    });
  }
  while (done < 20) std::this_thread::yield();
  EXPECT_LE(peak.load(), 2);
  pool.shutdown_and_wait();
}

TEST(BlockingPool, ShutdownWaitsForStartedWorkAndDropsQueuedWork) {
  BlockingPool pool(1);
  std::latch started(1);
  std::atomic<bool> release{false}, first_done{false}, second_ran{false};
  pool.submit([&] {
    started.count_down();
    while (!release) std::this_thread::yield();
    first_done = true;
  });
  pool.submit([&] { second_ran = true; });
  started.wait();
  std::thread releaser([&] {
    wait_until_shutting_down(pool);
    release = true;
  });
  pool.shutdown_and_wait();
  releaser.join();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(second_ran);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(BlockingPool, ExceptionEscapingWorkDoesNotKillTheWorker) {
  BlockingPool pool(1);
  std::atomic<bool> ran{false};
  pool.submit([] { throw std::runtime_error("boom"); });
  pool.submit([&] { ran = true; });
  while (!ran) std::this_thread::yield();
  pool.shutdown_and_wait();
}

// What a thread frees as it ends (here a thread-local's destructor, slow
// on purpose; in the daemon a library's per-thread state) is freed before
// the shutdown returns, so the exit that follows cannot race it. Threads
// given back when idle are joined as well.
std::atomic<int> thread_ends{0};
struct EndsSlowly {
  ~EndsSlowly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++thread_ends;
  }
};

TEST(BlockingPool, ShutdownReturnsOnlyOnceItsThreadsHaveEnded) {
  for (const auto keep_alive : {std::chrono::milliseconds(1), std::chrono::milliseconds(60000)}) {
    thread_ends = 0;
    BlockingPool pool(4, keep_alive);
    std::latch all_started(4);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        thread_local EndsSlowly marker;
        (void)marker;
        all_started.arrive_and_wait();
      }));
    }
    all_started.wait();
    pool.shutdown_and_wait();
    EXPECT_EQ(thread_ends.load(), 4) << "keep-alive " << keep_alive.count() << " ms";
  }
}

// An account's work beyond its share waits without a thread; shutdown drops
// it unstarted, waits for the started share, and refuses what comes later.
// Work of the share that throws still hands its place on.
TEST(BlockingPool, AnAccountsWaitingWorkMovesUpAsItsShareReturnsAndShutdownDropsIt) {
  BlockingPool pool(64);
  std::latch share_started(BlockingPool::kAccountShare);
  std::atomic<bool> release{false};
  std::atomic<int> later_ran{0};
  for (std::size_t i = 0; i < BlockingPool::kAccountShare; ++i) {
    ASSERT_EQ(pool.submit_for("tenant", [&] {
      share_started.count_down();
      while (!release) std::this_thread::yield();
      throw std::runtime_error("the share's work failed");
    }),
              BlockingPool::Admission::Queued);
  }
  share_started.wait();
  std::atomic<bool> moved_up{false};
  ASSERT_EQ(pool.submit_for("tenant", [&] { moved_up = true; }), BlockingPool::Admission::Queued);
  EXPECT_EQ(pool.account_waiting("tenant"), 1u);
  release = true;
  while (!moved_up) std::this_thread::yield();

  std::atomic<bool> release_again{false};
  std::latch again(BlockingPool::kAccountShare);
  for (std::size_t i = 0; i < BlockingPool::kAccountShare; ++i) {
    pool.submit_for("tenant", [&] {
      again.count_down();
      while (!release_again) std::this_thread::yield();
    });
  }
  again.wait();
  pool.submit_for("tenant", [&] { ++later_ran; });
  std::thread releaser([&] {
    wait_until_shutting_down(pool);
    release_again = true;
  });
  pool.shutdown_and_wait();
  releaser.join();
  EXPECT_EQ(later_ran, 0);
  EXPECT_EQ(pool.account_running("tenant"), 0u);
  EXPECT_EQ(pool.submit_for("tenant", [] {}), BlockingPool::Admission::Closed);
}

// Follows (log tails) last as long as their clients want: past an account's
// bound, and past the host's, the next is refused at once and takes no
// thread, and a place comes back when its follow returns.
TEST(BlockingPool, FollowsAreBoundedPerAccountAndOnTheHost) {
  BlockingPool pool(512);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  const auto follow = [&] {
    ++started;
    while (!release) std::this_thread::yield();
  };
  using FA = BlockingPool::FollowAdmission;
  for (std::size_t i = 0; i < BlockingPool::kAccountFollows; ++i) {
    ASSERT_EQ(pool.submit_follow("tenant", follow), FA::Queued);
  }
  EXPECT_EQ(pool.submit_follow("tenant", follow), FA::AccountFull);
  EXPECT_EQ(pool.account_follows("tenant"), BlockingPool::kAccountFollows);
  // Other accounts fill the host's bound; then every account is refused.
  std::size_t admitted = BlockingPool::kAccountFollows;
  for (int other = 0; admitted < BlockingPool::kHostFollows; ++other) {
    for (std::size_t i = 0; i < BlockingPool::kAccountFollows && admitted < BlockingPool::kHostFollows; ++i) {
      ASSERT_EQ(pool.submit_follow("other" + std::to_string(other), follow), FA::Queued);
      ++admitted;
    }
  }
  EXPECT_EQ(pool.submit_follow("newcomer", follow), FA::HostFull);
  while (started < static_cast<int>(BlockingPool::kHostFollows)) std::this_thread::yield();
  EXPECT_EQ(started, static_cast<int>(BlockingPool::kHostFollows));
  // Other work still gets threads.
  std::atomic<bool> ran{false};
  ASSERT_EQ(pool.submit_for("newcomer", [&] { ran = true; }), BlockingPool::Admission::Queued);
  while (!ran) std::this_thread::yield();

  release = true;
  while (pool.account_follows("tenant") != 0) std::this_thread::yield();
  std::atomic<bool> again{false};
  ASSERT_EQ(pool.submit_follow("tenant", [&] { again = true; }), FA::Queued);
  while (!again) std::this_thread::yield();
  pool.shutdown_and_wait();
  EXPECT_EQ(pool.submit_follow("tenant", follow), FA::Closed);
}

}  // namespace
}  // namespace qorin::agent::server

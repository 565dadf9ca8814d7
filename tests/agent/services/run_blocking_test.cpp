/*
 * Runs small pieces of work through run_blocking on real thread pools and checks what the
 * completion callback receives: the value, the error mapped by to_agent_error, or an error made
 * from an exception. The first tests cover calls that end before or during their work. The later
 * ones name an account and check how many threads its work may hold, how much may wait, and which
 * names are refused. There the work blocks on a shared future until a Release opens it, while
 * atomic counters show what has run and what was answered. ScopedHostingCheck puts test_accounts
 * in place before such work is submitted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "agent/services/wire/run_blocking.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "support/eventually.hpp"

namespace qorin::agent::services {
namespace {

class FakeCall final : public server::CallControl {
 public:
  bool cancelled() const override { return cancelled_; }
  const std::string& path() const override { return path_; }
  const std::optional<server::PeerCredentials>& peer() const override { return peer_; }
  // Atomic and public because the test thread sets it while a pool thread may be asking
  // cancelled().
  std::atomic<bool> cancelled_{false};

 private:
  std::string path_ = "/x/y";
  std::optional<server::PeerCredentials> peer_;
};

struct AreaError {
  std::string text;
};

// The code NotFound arrives as 3 and the detail is a fixed word, so a test can tell an error that
// went through this mapping from one run_blocking made itself, whose detail is empty.
v1::AgentError to_agent_error(const AreaError& e) {
  return rpc::make_agent_error(rpc::AgentErrorCode::NotFound, e.text, "detail");
}

// Makes run_blocking synchronous. T has to be named by the caller, while Work is deduced. The
// default call is never cancelled, which matters: work dropped for a cancelled call is not
// answered, and the wait on the promise would not end.
template <class T, class Work>
Outcome<T> run(Work work, std::shared_ptr<FakeCall> call = std::make_shared<FakeCall>()) {
  server::BlockingPool pool(4);
  std::promise<Outcome<T>> promise;
  run_blocking(call, labels::kCron, to_agent_error, std::move(work),
               [&](Outcome<T> o) { promise.set_value(std::move(o)); }, pool);
  auto out = promise.get_future().get();
  // Drained before returning, because the callback refers to the local promise.
  pool.shutdown_and_wait();
  return out;
}

TEST(RunBlocking, ValueMappedErrorAndJoinFailure) {
  auto value = run<int>([]() -> core::Result<int, AreaError> { return 42; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto mapped = run<int>([]() -> core::Result<int, AreaError> { return core::Err{AreaError{"gone"}}; });
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().code(), 3);
  EXPECT_EQ(mapped.error().message(), "gone");
  EXPECT_EQ(mapped.error().detail(), "detail");

  // An exception must not escape on the pool's thread, where it would end the process. It comes
  // back as code 5, with the label's word "cron" in the sentence and what() at its end.
  auto thrown = run<int>([]() -> core::Result<int, AreaError> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code(), 5);
  EXPECT_EQ(thrown.error().message(),
            "the cron operation did not finish: the host work raised an exception: boom");
  EXPECT_EQ(thrown.error().detail(), "");

  // An int has no what(), so only the start of the message is fixed. rfind with position 0 can
  // match only at the beginning, which makes it a prefix test.
  auto odd = run<int>([]() -> core::Result<int, AreaError> { throw 7; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message().rfind("the cron operation did not finish: ", 0), 0u);

  // Work without a value still answers: success is an engaged outcome with nothing in it.
  auto unit = run<void>([]() -> core::Result<void, AreaError> { return core::Unit{}; });
  EXPECT_TRUE(unit);
}

TEST(RunBlocking, WorkOfACallAlreadyOverIsNotStarted) {
  // A single thread makes the order certain: blocker, run, marker.
  server::BlockingPool pool(1);
  std::latch blocker_started(1);
  std::atomic<bool> release{false}, ran{false}, done_called{false};
  // Occupy the pool's only thread so the next run waits in the queue.
  pool.submit([&] {
    blocker_started.count_down();
    while (!release) std::this_thread::yield();
  });
  // From here the only thread is spinning on release, so whatever is submitted next stays in the
  // queue.
  blocker_started.wait();
  auto call = std::make_shared<FakeCall>();
  run_blocking(call, labels::kDatabase, to_agent_error,
               [&]() -> core::Result<int, AreaError> {
                 ran = true;
                 return 1;
               },
               [&](Outcome<int>) { done_called = true; }, pool);
  // One thread takes work in order: once this marker ran, the pool has taken
  // up the run above too.
  std::atomic<bool> marker{false};
  pool.submit([&] { marker = true; });
  // Has to come before release. The other way round, the thread could take up the run while the
  // call still counted as live, and the work would start.
  call->cancelled_ = true;  // the deadline passes while the work waits
  release = true;
  while (!marker) std::this_thread::yield();
  pool.shutdown_and_wait();
  // Read after the pool has shut down, so neither flag can still change.
  EXPECT_FALSE(ran);
  // A run dropped this way does not call its callback either, so nothing may depend on that
  // callback for cleanup. This is also why the test waits for a marker and not for a promise,
  // which would stay unset.
  EXPECT_FALSE(done_called);
}

TEST(RunBlocking, StartedWorkRunsToItsEndWhenTheCallEndsMeanwhile) {
  server::BlockingPool pool(1);
  auto call = std::make_shared<FakeCall>();
  std::latch started(1);
  std::atomic<bool> release{false}, finished{false};
  std::promise<Outcome<int>> promise;
  run_blocking(call, labels::kDatabase, to_agent_error,
               [&]() -> core::Result<int, AreaError> {
                 started.count_down();
                 while (!release) std::this_thread::yield();
                 finished = true;
                 return 1;
               },
               [&](Outcome<int> o) { promise.set_value(std::move(o)); }, pool);
  // Cancelling only after the work has begun is the point of the test. Without this wait the run
  // could be dropped while queued, and the get() below would block for good.
  started.wait();
  call->cancelled_ = true;
  release = true;
  // The outcome is delivered although the call was cancelled before the work ended: once started,
  // work is neither interrupted nor silenced.
  EXPECT_EQ(*promise.get_future().get(), 1);
  EXPECT_TRUE(finished);
  pool.shutdown_and_wait();
}

using core::privs::AccountIds;
using core::privs::PrivError;
using core::validation::AccountName;
using server::BlockingPool;
using std::chrono::seconds;

constexpr auto kDeadline = seconds(30);

// The password database of these tests: "outsider" is homed elsewhere, every
// other name is a hosting account.
core::Result<AccountIds, PrivError> test_accounts(const AccountName& name) {
  if (name.str() == "outsider") return core::Err{PrivError(PrivError::Kind::ForeignHome)};
  return AccountIds{1000, 1000};
}

// Dereferences the parse result unchecked, so it takes valid account names only. "outsider" is one
// too: it is its home that gets it refused, not its spelling.
ForAccount for_account(const std::string& name,
                       ForAccount::Check check = ForAccount::Check::Hosting,
                       ForAccount::Share share = ForAccount::Share::Counted) {
  return ForAccount{*AccountName::parse(name), check, share};
}

// Opened by the test, or on its way out, so no held work outlives it
// (declared after the pool, it opens before the pool waits for its work).
struct Release {
  std::promise<void> promise;
  // Initialized from the promise above, so the order of the two members matters. A shared future
  // lets one set_value wake all the held work at once.
  std::shared_future<void> opened = promise.get_future().share();
  bool done = false;
  void open() {
    // A second set_value would throw, and from the destructor that would end the process. The flag
    // makes open() harmless to repeat, since tests call it and the destructor calls it again.
    if (!done) promise.set_value();
    done = true;
  }
  ~Release() { open(); }
};

// Work that holds its thread until released, as work on a child that the
// account stopped would.
struct HeldWork {
  // Each copy of the work has its own shared_future object on the same state, so the pool's
  // threads can wait at the same time.
  std::shared_future<void> release;
  // A pointer, because the work is copied and an atomic cannot be. All copies count into the one
  // counter of the test.
  std::atomic<int>* finished;
  core::Result<int, AreaError> operator()() const {
    release.wait();
    ++*finished;
    return 1;
  }
};

// 900 pieces of one account's work are far more than its share of threads. The test first shows
// the account filling its share and no more, then others being answered in the meantime, then the
// whole backlog draining after the release.
TEST(RunBlockingForAccount, HeldWorkOfOneAccountLeavesOtherAccountsAndUnnamedWorkAnswering) {
  ScopedHostingCheck accounts(&test_accounts);
  BlockingPool pool;  // the daemon's size
  Release release;
  // finished counts work bodies that ran to their end, and answered counts callbacks that got a
  // value. A refusal is not counted, so answered reaches 900 only if each piece was accepted.
  std::atomic<int> finished{0}, answered{0};
  constexpr int kHeld = 900;
  for (int i = 0; i < kHeld; ++i) {
    // No call is attached, so there is nothing to be cancelled and no piece is dropped from the
    // queue.
    run_blocking(
        nullptr, for_account("tenant"), labels::kFile, to_agent_error,
        HeldWork{release.opened, &finished}, [&](Outcome<int> o) { answered += o ? 1 : 0; }, pool);
  }
  ASSERT_TRUE(test::eventually(
      [&] { return pool.account_running("tenant") == BlockingPool::kAccountShare; }, kDeadline,
      std::chrono::milliseconds(5)));
  // Nothing can finish before the release, so what is not running must be waiting, and the number
  // can be compared exactly without polling.
  EXPECT_EQ(pool.account_waiting("tenant"), kHeld - BlockingPool::kAccountShare);

  // Another account's call and a call that names none answer meanwhile.
  std::promise<Outcome<int>> neighbour, metrics;
  run_blocking(
      nullptr, for_account("neighbour"), labels::kFile, to_agent_error,
      []() -> core::Result<int, AreaError> { return 2; },
      [&](Outcome<int> o) { neighbour.set_value(std::move(o)); }, pool);
  run_blocking(
      nullptr, labels::kMonitoring, to_agent_error,
      []() -> core::Result<int, AreaError> { return 3; },
      [&](Outcome<int> o) { metrics.set_value(std::move(o)); }, pool);
  auto n = neighbour.get_future();
  auto m = metrics.get_future();
  // The time limit turns a starved neighbour into a failed assertion where a bare get() would
  // hang.
  ASSERT_EQ(n.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(m.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(*n.get(), 2);
  EXPECT_EQ(*m.get(), 3);
  // The held account never took more than its share of threads.
  EXPECT_EQ(pool.account_running("tenant"), BlockingPool::kAccountShare);
  // The other two threads may still be on their way out after answering.
  EXPECT_TRUE(test::eventually([&] { return pool.running() <= BlockingPool::kAccountShare; }, kDeadline,
                               std::chrono::milliseconds(5)));
  // Still zero, so the two answers above came while the account's work was held and not because
  // some of it had ended.
  EXPECT_EQ(finished, 0);

  // Once its work comes free, every waiting piece runs and answers.
  release.open();
  EXPECT_TRUE(
      test::eventually([&] { return answered == kHeld; }, kDeadline, std::chrono::milliseconds(5)));
  // Needs no polling: each piece raises finished before its callback raises answered, so 900
  // answers imply 900 finished bodies.
  EXPECT_EQ(finished, kHeld);
  // Polled, because a thread may still count as running for the account shortly after its callback
  // has been called.
  EXPECT_TRUE(test::eventually([&] { return pool.account_running("tenant") == 0; }, kDeadline,
                               std::chrono::milliseconds(5)));
  EXPECT_EQ(pool.account_waiting("tenant"), 0u);
  pool.shutdown_and_wait();
}

// Work held in one of an account's shares never holds more threads than a
// share, and work of the account's other share still runs meanwhile:
// statements a tenant's open transaction holds (a DROP DATABASE behind its
// lock) leave the account's host work (its deletion, which ends the
// tenant's connections) running, and the account's own calls held (slow
// walks of its home) leave its deletion and login lock running.
TEST(RunBlockingForAccount, HeldWorkOfOneShareLeavesTheAccountsOtherShareRunning) {
  // Each row fills one share of the account with held work and expects work in another share of
  // the same account to be answered.
  struct Row {
    const char* what;
    ForAccount::Share held;
    ForAccount::Share runs;
  };
  const Row rows[] = {
      {"statements held", ForAccount::Share::Database, ForAccount::Share::Counted},
      {"calls held", ForAccount::Share::Counted, ForAccount::Share::Precedence},
  };
  ScopedHostingCheck accounts(&test_accounts);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new pool for each row, so the counts start from zero and the held work of one row cannot
    // affect the next.
    BlockingPool pool;
    Release release;
    std::atomic<int> finished{0}, answered{0};
    constexpr int kHeld = 100;
    const auto held = for_account("tenant", ForAccount::Check::Hosting, row.held);
    for (int i = 0; i < kHeld; ++i) {
      run_blocking(
          nullptr, held, labels::kDatabase, to_agent_error, HeldWork{release.opened, &finished},
          [&](Outcome<int> o) { answered += o ? 1 : 0; }, pool);
    }
    // The pool runs nothing but the held work here, so its total is the number of threads that
    // share has taken. It stops at the share although 100 pieces were submitted.
    ASSERT_TRUE(test::eventually([&] { return pool.running() == BlockingPool::kAccountShare; },
                                 kDeadline, std::chrono::milliseconds(5)));

    std::promise<Outcome<int>> host_work;
    run_blocking(
        nullptr, for_account("tenant", ForAccount::Check::Hosting, row.runs), labels::kAccount, to_agent_error,
        []() -> core::Result<int, AreaError> { return 2; },
        [&](Outcome<int> o) { host_work.set_value(std::move(o)); }, pool);
    auto h = host_work.get_future();
    ASSERT_EQ(h.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(*h.get(), 2);
    // The other share's work adds a thread for a moment. The total falling back to the same number
    // shows that the held share did not grow by taking over that thread.
    EXPECT_TRUE(test::eventually([&] { return pool.running() == BlockingPool::kAccountShare; },
                                 kDeadline, std::chrono::milliseconds(5)));
    EXPECT_EQ(finished, 0);

    release.open();
    EXPECT_TRUE(
        test::eventually([&] { return answered == kHeld; }, kDeadline, std::chrono::milliseconds(5)));
    pool.shutdown_and_wait();
  }
}

TEST(RunBlockingForAccount, PastTheWaitingBoundTheAccountIsAnsweredBusyAtOnce) {
  ScopedHostingCheck accounts(&test_accounts);
  BlockingPool pool(16);
  Release release;
  std::atomic<int> finished{0};
  // What may run plus what may wait. This many pieces are accepted, and the next one for the same
  // account is refused.
  constexpr std::size_t kFull = BlockingPool::kAccountShare + BlockingPool::kAccountWaiting;
  for (std::size_t i = 0; i < kFull; ++i) {
    run_blocking(
        nullptr, for_account("tenant"), labels::kFile, to_agent_error,
        HeldWork{release.opened, &finished}, [](Outcome<int>) {}, pool);
  }
  std::atomic<bool> ran{false};
  // A plain optional is enough because the refusal calls back on this thread, inside run_blocking.
  // An answer that came later from a pool thread would find it still empty at the check below.
  std::optional<Outcome<int>> refused;
  run_blocking(
      nullptr, for_account("tenant"), labels::kFile, to_agent_error,
      [&]() -> core::Result<int, AreaError> {
        ran = true;
        return 1;
      },
      [&](Outcome<int> o) { refused.emplace(std::move(o)); }, pool);
  // Answered on the calling thread, before anything came free.
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().code(), 9);
  EXPECT_EQ(refused->error().message(),
            "too many operations are already waiting for account 'tenant'");
  release.open();
  // The accepted pieces all finish, so refusing one more did not cost the account any that were
  // already waiting.
  EXPECT_TRUE(test::eventually([&] { return finished == static_cast<int>(kFull); }, kDeadline,
                               std::chrono::milliseconds(5)));
  pool.shutdown_and_wait();
  // Checked after the shutdown, when work that had been queued in spite of the refusal would have
  // run.
  EXPECT_FALSE(ran);
}

TEST(RunBlockingForAccount, ANameThatIsNoHostingAccountIsRefusedAsCronRefusesIt) {
  ScopedHostingCheck accounts(&test_accounts);
  struct Case {
    ForAccount who;
    bool runs;
  };
  // The same name is refused under Hosting and runs under NameOnly, so the refusal comes from the
  // account lookup, which NameOnly does without. "tenant" shows that Hosting lets a real hosting
  // account through.
  const std::vector<Case> cases = {
      {for_account("outsider"), false},
      {for_account("outsider", ForAccount::Check::NameOnly), true},
      {for_account("tenant"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who.account.str());
    BlockingPool pool(2);
    std::atomic<bool> ran{false};
    std::promise<Outcome<int>> promise;
    run_blocking(
        nullptr, c.who, labels::kSite, to_agent_error,
        [&]() -> core::Result<int, AreaError> {
          ran = true;
          return 1;
        },
        [&](Outcome<int> o) { promise.set_value(std::move(o)); }, pool);
    // Refused or not, the callback is called, so this wait ends in all three cases.
    auto out = promise.get_future().get();
    pool.shutdown_and_wait();
    EXPECT_EQ(ran, c.runs);
    if (c.runs) {
      EXPECT_TRUE(out);
      continue;
    }
    ASSERT_FALSE(out);
    // The lookup's ForeignHome error arrives as code 5 with its text behind a prefix, not through
    // to_agent_error, which would have given 3 and a detail.
    EXPECT_EQ(out.error().code(), 5);
    EXPECT_EQ(out.error().message(),
              "privileged work as the account failed: account's home is not its own directory "
              "under /home, not a hosting account");
    EXPECT_EQ(out.error().detail(), "");
  }
}

TEST(ValidatedAccount, RefusalIsAnInvalidArgumentWithTheNameErrorText) {
  EXPECT_EQ(validated_account("alice_01")->str(), "alice_01");
  for (const char* bad : {"Alice", "al", "", "1abc", "abc-d"}) {
    auto r = validated_account(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), 1);
    // The expected text is taken from the parser, so the test holds the two together without
    // fixing the wording. The caller sees the reason for that particular name.
    EXPECT_EQ(r.error().message(), core::validation::AccountName::parse(bad).error().message());
    EXPECT_EQ(r.error().detail(), "");
  }
}

}  // namespace
}  // namespace qorin::agent::services

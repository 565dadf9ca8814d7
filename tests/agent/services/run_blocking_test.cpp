#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "agent/services/wire/run_blocking.hpp"
#include "agent/services/wire/validated_account.hpp"

namespace qorin::agent::services {
namespace {

class FakeCall final : public server::CallControl {
 public:
  bool cancelled() const override { return cancelled_; }
  const std::string& path() const override { return path_; }
  const std::optional<server::PeerCredentials>& peer() const override { return peer_; }
  std::atomic<bool> cancelled_{false};

 private:
  std::string path_ = "/x/y";
  std::optional<server::PeerCredentials> peer_;
};

struct AreaError {
  std::string text;
};

v1::AgentError to_agent_error(const AreaError& e) {
  return rpc::make_agent_error(rpc::AgentErrorCode::NotFound, e.text, "detail");
}

template <class T, class Work>
Outcome<T> run(Work work, std::shared_ptr<FakeCall> call = std::make_shared<FakeCall>()) {
  server::BlockingPool pool(4);
  std::promise<Outcome<T>> promise;
  run_blocking(call, labels::kCron, to_agent_error, std::move(work),
               [&](Outcome<T> o) { promise.set_value(std::move(o)); }, pool);
  auto out = promise.get_future().get();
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

  auto thrown = run<int>([]() -> core::Result<int, AreaError> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code(), 5);
  EXPECT_EQ(thrown.error().message(),
            "the cron operation did not finish: the host work raised an exception: boom");
  EXPECT_EQ(thrown.error().detail(), "");

  auto odd = run<int>([]() -> core::Result<int, AreaError> { throw 7; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message().rfind("the cron operation did not finish: ", 0), 0u);

  auto unit = run<void>([]() -> core::Result<void, AreaError> { return core::Unit{}; });
  EXPECT_TRUE(unit);
}

TEST(RunBlocking, WorkOfACallAlreadyOverIsNotStarted) {
  server::BlockingPool pool(1);
  std::latch blocker_started(1);
  std::atomic<bool> release{false}, ran{false}, done_called{false};
  // Occupy the pool's only thread so the next run waits in the queue.
  pool.submit([&] {
    blocker_started.count_down();
    while (!release) std::this_thread::yield();
  });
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
  call->cancelled_ = true;  // the deadline passes while the work waits
  release = true;
  while (!marker) std::this_thread::yield();
  pool.shutdown_and_wait();
  EXPECT_FALSE(ran);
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
  started.wait();
  call->cancelled_ = true;
  release = true;
  EXPECT_EQ(*promise.get_future().get(), 1);
  EXPECT_TRUE(finished);
  pool.shutdown_and_wait();
}

TEST(ValidatedAccount, RefusalIsAnInvalidArgumentWithTheNameErrorText) {
  EXPECT_EQ(validated_account("alice_01")->str(), "alice_01");
  for (const char* bad : {"Alice", "al", "", "1abc", "abc-d"}) {
    auto r = validated_account(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), 1);
    EXPECT_EQ(r.error().message(), core::validation::AccountName::parse(bad).error().message());
    EXPECT_EQ(r.error().detail(), "");
  }
}

}  // namespace
}  // namespace qorin::agent::services

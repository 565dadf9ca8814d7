// The PHP service against a fake host: the mapping of every PhpOpError, the
// listing's records, and the items of an installation's stream.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "agent/services/php/php_service.hpp"
#include "agent/services/php/php_status.hpp"
#include "ops/php/fake_host.hpp"

namespace qorin::agent::services {
namespace {

namespace php = qorin::ops::php;
using php::testing::FakePhpHost;
using E = php::PhpOpError;
using Item = v1::InstallPhpVersionResponse;

// Validation, Reload, PackageManager and EnableService expect the text they carry in the detail
// unchanged, trailing newline included. The other rows expect an empty detail, even Render and
// Write, which carry text as well: theirs reaches the caller through the message alone.
TEST(PhpStatus, EveryVariantHasItsCodeAndDetail) {
  struct Row {
    E error;
    int code;
    std::string detail;
  };
  const std::vector<Row> rows{
      {E::UnsupportedVersion{"7.3"}, 1, ""},
      {E::NotInstalled{"8.3"}, 4, ""},
      {E::SettingNotAllowed{"x"}, 1, ""},
      {E::InvalidValue{"v", "memory_limit"}, 1, ""},
      {E::ExceedsMaximum{"1G", 536870912, "memory_limit"}, 1, ""},
      {E::ControlCharacter{"memory_limit"}, 1, ""},
      {E::WorkerBudget{0, 1, 256}, 1, ""},
      {E::Render{"formatting"}, 5, ""},
      {E::Validation{"ERROR: bad\n"}, 4, "ERROR: bad\n"},
      {E::Reload{"not active\n"}, 5, "not active\n"},
      {E::Write{"could not create /run/qorin/php: x"}, 5, ""},
      {E::PackageManager{"E: Unable\n"}, 5, "E: Unable\n"},
      {E::EnableService{"Failed\n"}, 5, "Failed\n"},
      {E::Busy{"alice"}, 9, ""},
      {E::WorkerConnections{64, 32}, 1, ""},
  };
  // Ties the table to the variant: an alternative added to the error type without a row here fails
  // this count before a single row is checked.
  ASSERT_EQ(rows.size(), std::variant_size_v<E::Variant>);
  for (const Row& r : rows) {
    const v1::AgentError mapped = php_status::to_agent_error(r.error);
    EXPECT_EQ(mapped.code(), r.code) << r.error.message();
    EXPECT_EQ(mapped.message(), r.error.message());
    EXPECT_EQ(mapped.detail(), r.detail) << r.error.message();
  }
}

// The items an installation wrote, and whether it finished. `open_for`
// items are accepted; after that the call counts as over (the client left).
class CollectedStream final : public PhpServiceImpl::InstallStream {
 public:
  // The default SIZE_MAX stands for a client that stays to the end. A limit of 1 keeps the first
  // item and refuses the rest.
  explicit CollectedStream(std::size_t open_for = SIZE_MAX) : open_for_(open_for) {}
  bool write(const Item& item) override {
    std::lock_guard lock(mutex_);
    // Counted before the check, so refused writes show up in attempts() though they leave no trace
    // in the items.
    ++attempts_;
    // A refused item is not stored, so the size stays at the limit and each later write is refused
    // too. With a limit of 1, the first write sees size 0 and is kept, and the second sees 1 and
    // returns false.
    if (items_.size() >= open_for_) return false;
    items_.push_back(item);
    return true;
  }
  void finish() override {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that wait() cannot test the flag, miss this change and then sleep
    // through the notification.
    finished_ = true;
    cv_.notify_all();
  }
  // Blocks until finish() and returns a copy. The predicate makes it return at once if finish()
  // came first. There is no time limit, so an installation that never finishes its stream hangs
  // the test here.
  std::vector<Item> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return finished_; });
    return items_;
  }
  std::size_t attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  std::size_t open_for_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  std::size_t attempts_ = 0;
  bool finished_ = false;
};

class PhpService : public ::testing::Test {
 protected:
  // Turns the streaming call into a plain function: it starts the installation, blocks until the
  // stream is finished, then drains the pool. A test that also wants the attempt count passes its
  // own stream and keeps a reference to it.
  std::vector<Item> install(const std::string& version, std::shared_ptr<CollectedStream> stream =
                                                            std::make_shared<CollectedStream>()) {
    server::BlockingPool pool(2);
    v1::InstallPhpVersionRequest request;
    request.set_version(version);
    impl_->install_php_version(nullptr, request, stream, pool);
    auto items = stream->wait();
    pool.shutdown_and_wait();
    return items;
  }

  static void expect_progress(const Item& item, const std::string& stage, std::uint32_t percent) {
    // An ASSERT in a helper leaves only the helper, so the calling test goes on after a wrong
    // item. The early return keeps the stage and percent checks from reading an item that has no
    // progress.
    ASSERT_TRUE(item.has_progress()) << item.DebugString();
    EXPECT_EQ(item.progress().stage(), stage);
    EXPECT_EQ(item.progress().percent(), percent);
  }

  // Declared before impl_, whose initializer uses it: members are built in order of declaration.
  // Sharing the host lets a test script it after the service exists and read its commands
  // afterwards.
  std::shared_ptr<FakePhpHost> host_ = std::make_shared<FakePhpHost>();
  std::shared_ptr<const PhpServiceImpl> impl_ = std::make_shared<const PhpServiceImpl>(
      host_, distro::adapter_for(distro::DistroFamily::Debian));
};

// The versions are installed oldest first and expected newest first, so a listing in the order of
// installation would fail.
TEST_F(PhpService, ListsTheInstalledVersionsNewestFirstWithTheSocketDirectory) {
  host_->install("8.1");
  host_->install("8.3");
  server::BlockingPool pool(2);
  std::promise<v1::ListPhpVersionsResponse> reply;
  impl_->list_php_versions(
      nullptr, v1::ListPhpVersionsRequest(),
      [&](v1::ListPhpVersionsResponse r) { reply.set_value(std::move(r)); }, pool);
  const auto listed = reply.get_future().get();
  // The callback holds the promise by reference and the promise is destroyed before the pool, so
  // the pool is drained here, while both still exist.
  pool.shutdown_and_wait();
  ASSERT_TRUE(listed.has_ok()) << listed.DebugString();
  ASSERT_EQ(listed.ok().versions_size(), 2);
  EXPECT_EQ(listed.ok().versions(0).version(), "8.3");
  EXPECT_EQ(listed.ok().versions(1).version(), "8.1");
  for (const auto& v : listed.ok().versions()) EXPECT_EQ(v.socket_directory(), "/run/qorin/php");
}

// Two kinds of refusal: "8" and "8.3.1" fail to parse and answer with the parser's own text, while
// "7.3" has the right form and fails on support. Both give code 1 and end the stream after a
// single item.
TEST_F(PhpService, AVersionThatIsNotOneOrNotSupportedIsOneErrorItem) {
  struct Case {
    std::string version;
    std::string message;
  };
  for (const Case& c :
       {Case{"8", core::validation::PhpVersion::parse("8").error().message()},
        Case{"8.3.1", core::validation::PhpVersion::parse("8.3.1").error().message()},
        Case{"7.3", "PHP 7.3 is not a supported version"}}) {
    const auto items = install(c.version);
    ASSERT_EQ(items.size(), 1u) << c.version;
    ASSERT_TRUE(items[0].has_error()) << items[0].DebugString();
    EXPECT_EQ(items[0].error().code(), 1);
    EXPECT_EQ(items[0].error().message(), c.message);
    EXPECT_EQ(items[0].error().detail(), "");
  }
  // Checked after all three cases: a refused version must not have run a command on the host.
  EXPECT_TRUE(host_->commands().empty());
}

// Nothing is left to do for a version already present, so the stream goes straight to 100 percent
// without the "preparing" and "download" stages of a real installation.
TEST_F(PhpService, AnInstalledVersionIsOneProgressItemAndTheOk) {
  host_->install("8.2");
  const auto items = install("8.2");
  ASSERT_EQ(items.size(), 2u);
  expect_progress(items[0], "install", 100);
  ASSERT_TRUE(items[1].has_ok()) << items[1].DebugString();
  EXPECT_EQ(items[1].ok().version(), "8.2");
}

TEST_F(PhpService, AFailingPackageManagerEndsWithItsTextInTheDetail) {
  // The scripted apt-get exits with 100. The two progress items were sent before its result was
  // known, so they stay in front of the error, and no later stage follows it.
  host_->answer({"/usr/bin/apt-get"}, php::testing::exited(100, "E: Unable to locate package php8.3-fpm\n"));
  const auto items = install("8.3");
  ASSERT_EQ(items.size(), 3u);
  expect_progress(items[0], "preparing", 10);
  expect_progress(items[1], "download", 30);
  ASSERT_TRUE(items[2].has_error());
  EXPECT_EQ(items[2].error().code(), 5);
  EXPECT_EQ(items[2].error().message(),
            "the package manager failed: E: Unable to locate package php8.3-fpm\n");
  EXPECT_EQ(items[2].error().detail(), "E: Unable to locate package php8.3-fpm\n");
}

TEST_F(PhpService, AClientThatLeavesAfterTheFirstItemDoesNotStopTheInstallation) {
  // The stream accepts one item and refuses from the second on. It is created here, not inside
  // install(), so that its attempts can be read afterwards.
  auto stream = std::make_shared<CollectedStream>(1);
  const auto items = install("8.4", stream);
  ASSERT_EQ(items.size(), 1u);
  expect_progress(items[0], "preparing", 10);
  EXPECT_EQ(stream->attempts(), 5u) << "three more progress items and the last one, dropped";
  // Both commands ran although writes were being refused by then: the result of write() must not
  // decide whether the host work goes on, or a lost client could leave a package installed with
  // its service not enabled.
  EXPECT_EQ(host_->commands(),
            (std::vector<std::string>{"run-to-end /usr/bin/apt-get install -y php8.4-fpm",
                                      "run-to-end /usr/bin/systemctl enable --now php8.4-fpm"}));
}

TEST_F(PhpService, TheInstallationStreamBuffersEightItems) {
  server::RouteTable routes;
  register_php_service(routes, impl_);
  const server::Route* list = routes.find("/qorin.agent.v1.PhpService/ListPhpVersions");
  // Has to be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->kind, server::CallKind::Unary);
  const server::Route* install = routes.find("/qorin.agent.v1.PhpService/InstallPhpVersion");
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->kind, server::CallKind::ServerStreaming);
  // The full installation in the test above makes five writes, four of progress and the last one,
  // so a whole run fits into this buffer.
  EXPECT_EQ(install->stream_capacity, 8u);
}

}  // namespace
}  // namespace qorin::agent::services

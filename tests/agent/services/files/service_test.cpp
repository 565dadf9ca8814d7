// WriteFile's and DeleteEntry's work through the bridge against a fake host:
// what reaches the host, and what the reply carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "agent/rpc/wire.hpp"
#include "agent/rpc/wire_testing.hpp"
#include "agent/services/call_method.hpp"
#include "agent/services/files/files_service.hpp"
#include "agent/services/files/write_items.hpp"
#include "agent/services/files/write_slots.hpp"
#include "ops/files/mock_files_host.hpp"

namespace qorin::agent::services {
namespace {

using core::Err;
using core::Result;
using core::validation::AccountName;
using core::validation::RelativePath;
using ops::files::FilesOpError;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using ops::files::testing::MockFilesHost;
using rpc::testing::H;

// Calls go to the implementation directly, with a null first argument, and block until the reply
// arrives. The host is a strict mock, so leaving out an expectation is itself a check: a host call
// that the test did not announce fails it.
class FilesService : public ::testing::Test {
 protected:
  // Starts from input that is already validated, so the stream and its collector play no part. The
  // parse results are dereferenced unchecked, which holds only while these literals stay valid.
  // The mode 0640 is what the write expectations look for.
  v1::WriteFileResponse write(std::string content) {
    ops::files::WriteFileInput input{*AccountName::parse("shop"),
                                     *RelativePath::parse("docs/a.txt"), std::move(content), 0640};
    return wait<v1::WriteFileResponse>(
        [&](auto done, auto& pool) { impl_->write_file(nullptr, std::move(input), done, pool); });
  }
  // Unlike write, this passes the raw request, so delete_entry does the validation itself and the
  // tests can send bad accounts and paths. The request is captured by reference and outlives the
  // work because wait blocks.
  v1::DeleteEntryResponse remove(std::string account, std::string path, bool recursive = false) {
    v1::DeleteEntryRequest req;
    req.set_account_username(std::move(account));
    req.set_path(std::move(path));
    req.set_recursive(recursive);
    return wait<v1::DeleteEntryResponse>(
        [&](auto done, auto& pool) { impl_->delete_entry(nullptr, req, done, pool); });
  }

  // Turns the callback style into a plain call: start launches the work, done fulfils the promise,
  // and get blocks until then. done must run exactly once; a second call would throw from
  // set_value, and a missing one would hang the test. Resp cannot be deduced, so callers name it.
  template <class Resp, class Start>
  Resp wait(Start start) {
    server::BlockingPool pool(2);
    std::promise<Resp> reply;
    start([&](Resp r) { reply.set_value(std::move(r)); }, pool);
    Resp out = reply.get_future().get();
    // The reply can arrive while a worker is still leaving the callback. The promise is declared
    // after the pool and so destroyed before it, which is why the workers are waited for here,
    // while the promise still exists.
    pool.shutdown_and_wait();
    return out;
  }

  // Must stay declared above impl_, whose initializer uses it. The test keeps its own share so
  // that it can set expectations on the same host the service calls.
  std::shared_ptr<StrictMock<MockFilesHost>> host_ = std::make_shared<StrictMock<MockFilesHost>>();
  std::shared_ptr<const FilesServiceImpl> impl_ = std::make_shared<const FilesServiceImpl>(host_);
};

TEST_F(FilesService, WriteAnswersTheBytesWritten) {
  EXPECT_CALL(*host_, create_parents_as_account(_, _))
      .WillOnce(Return(Result<void, FilesOpError>()));
  EXPECT_CALL(*host_, write_as_account(_, _, std::string_view("hello"), 0640u))
      .WillOnce(Return(Result<void, FilesOpError>()));
  // Protobuf wire bytes: 0A is field 1 as a nested message, 02 its length, 08 its field 1 as a
  // varint, and 05 the five bytes of "hello".
  EXPECT_EQ(H(rpc::encode_message(write("hello"))), "0A 02 08 05");
}

TEST_F(FilesService, EmptyWriteIsTheEmptyOk) {
  EXPECT_CALL(*host_, create_parents_as_account(_, _))
      .WillOnce(Return(Result<void, FilesOpError>()));
  // Empty content still reaches the host, so an empty file is really written and the call is not
  // skipped.
  EXPECT_CALL(*host_, write_as_account(_, _, std::string_view(), 0640u))
      .WillOnce(Return(Result<void, FilesOpError>()));
  // A count of zero is left out of the encoding, so the nested message has length 00. Its tag is
  // still sent, which is how the reader tells success from an unset reply.
  EXPECT_EQ(H(rpc::encode_message(write(""))), "0A 00");
}

// Only the creation of parents is expected. If the service went on to write after that failure,
// the strict host would fail the test.
TEST_F(FilesService, WriteFailureIsMappedAndNothingIsWritten) {
  EXPECT_CALL(*host_, create_parents_as_account(_, _))
      .WillOnce(Return(Err{FilesOpError(FilesOpError::Kind::ParentNotUsable)}));
  auto reply = write("hello");
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), 4);
  EXPECT_EQ(reply.error().message(), "a directory on the way to the file is not usable");
}

TEST_F(FilesService, WriteThatThrowsAnswersWithTheFileOperationLabel) {
  // The lambda spells out its return type because a body that only throws would deduce void, which
  // does not fit the mocked method.
  EXPECT_CALL(*host_, create_parents_as_account(_, _))
      .WillOnce(
          [](auto&, auto&) -> Result<void, FilesOpError> { throw std::runtime_error("boom"); });
  auto reply = write("x");
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), 5);
  EXPECT_EQ(reply.error().message(),
            "the file operation did not finish: the host work raised an exception: boom");
}

// The throw comes from resolving, the first host call of a delete, and removal is not expected
// after it. The label is the same one a throwing write gets.
TEST_F(FilesService, DeleteThatThrowsAnswersWithTheFileOperationLabel) {
  EXPECT_CALL(*host_, resolve_in_account_home(_, _))
      .WillOnce([](auto&, auto) -> Result<std::filesystem::path, FilesOpError> {
        throw std::runtime_error("boom");
      });
  auto reply = remove("shop", "docs/old.txt");
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), 5);
  EXPECT_EQ(reply.error().message(),
            "the file operation did not finish: the host work raised an exception: boom");
  EXPECT_EQ(reply.error().detail(), "");
}

TEST_F(FilesService, RefusedDeleteNeverReachesTheHost) {
  // The strict host fails the test on any call.
  auto reply = remove("shop", "docs", true);
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), 1);
  EXPECT_EQ(reply.error().message(),
            "recursive removal is not implemented; this rpc removes one file");
  // Both the account and the path are bad here, and the account's text wins, as in the validation
  // order.
  reply = remove("Shop", "../x");
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().message(), "invalid account name");
}

// The sequence makes removal before resolution a failure.
TEST_F(FilesService, DeleteResolvesThenRemoves) {
  ::testing::InSequence order;
  EXPECT_CALL(*host_, resolve_in_account_home(_, std::string_view("docs/old.txt")))
      .WillOnce(Return(std::filesystem::path("/home/shop/docs/old.txt")));
  EXPECT_CALL(*host_, remove_as_account(_, _)).WillOnce(Return(Result<void, FilesOpError>()));
  EXPECT_EQ(H(rpc::encode_message(remove("shop", "docs/old.txt"))), "0A 00");
}

// The missing entry is found while resolving, so the delete ends there with code 3 and no removal
// is attempted.
TEST_F(FilesService, DeleteOfAMissingEntryIsNotFound) {
  EXPECT_CALL(*host_, resolve_in_account_home(_, _))
      .WillOnce(Return(Err{FilesOpError(FilesOpError::Kind::NoSuchEntry)}));
  auto reply = remove("shop", "gone.txt");
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), 3);
  EXPECT_EQ(reply.error().message(), "no such entry");
  EXPECT_EQ(reply.error().detail(), "");
}

// A failed stream item is refused in-band with the standard description of
// its status code; the strict host shows no work starts.
TEST_F(FilesService, FailedStreamItemIsDescribedByItsStatusCode) {
  using C = grpc::StatusCode;
  // Holds every gRPC status code except OK, which is no failure.
  const std::vector<std::pair<C, std::string>> cases = {
      {C::INTERNAL, "Internal error"},
      {C::OUT_OF_RANGE, "Operation was attempted past the valid range"},
      {C::CANCELLED, "The operation was cancelled"},
      {C::UNKNOWN, "Unknown error"},
      {C::INVALID_ARGUMENT, "Client specified an invalid argument"},
      {C::DEADLINE_EXCEEDED, "Deadline expired before operation could complete"},
      {C::NOT_FOUND, "Some requested entity was not found"},
      {C::ALREADY_EXISTS, "Some entity that we attempted to create already exists"},
      {C::PERMISSION_DENIED,
       "The caller does not have permission to execute the specified operation"},
      {C::RESOURCE_EXHAUSTED, "Some resource has been exhausted"},
      {C::FAILED_PRECONDITION,
       "The system is not in a state required for the operation's execution"},
      {C::ABORTED, "The operation was aborted"},
      {C::UNIMPLEMENTED, "Operation is not implemented or not supported"},
      {C::UNAVAILABLE, "The service is currently unavailable"},
      {C::DATA_LOSS, "Unrecoverable data loss or corruption"},
      {C::UNAUTHENTICATED, "The request does not have valid authentication credentials"},
  };
  for (const auto& [code, description] : cases) {
    // A fresh stream for each code. It is destroyed at the end of the round and gives its place
    // back, so the headers for "shop" do not add up towards the account's bound.
    auto stream = impl_->write_stream(nullptr);
    // An empty result means no reply is due yet, so the header was accepted and the stream is open
    // when the failure comes.
    ASSERT_FALSE(stream->on_message(qorin::testing::header_item("shop", "a.txt", 0644, "x")));
    // The decoder's own text must not show in the reply: only the description chosen by the code
    // appears, and the reply's code is 1 whatever the status was.
    auto reply = stream->on_undecodable(grpc::Status(code, "whatever the decoder said"));
    ASSERT_TRUE(reply && reply->has_error()) << description;
    EXPECT_EQ(reply->error().code(), 1);
    EXPECT_EQ(reply->error().message(), "the write stream failed: " + description);
    EXPECT_EQ(reply->error().detail(), "");
  }
}

// Open streams hold their content until their write: one account gets
// kAccountWrites of them at once, then Busy at the header, before it holds
// anything; another account still gets its own, and a stream that ends
// gives its place back. The host's bound is the same rule over all.
TEST_F(FilesService, OpenStreamsAreCountedPerAccountAndHost) {
  // Owning the streams here keeps their places taken. The count lives in the process-wide
  // WriteSlots::global(), so the test relies on no other stream for "shop" being open when it
  // starts.
  std::vector<std::unique_ptr<ClientStream<v1::WriteFileRequest, v1::WriteFileResponse>>> open;
  for (std::size_t i = 0; i < WriteSlots::kAccountWrites; ++i) {
    open.push_back(impl_->write_stream(nullptr));
    ASSERT_FALSE(open.back()->on_message(qorin::testing::header_item("shop", "a.txt", 0644, "x")));
  }
  auto refused = impl_->write_stream(nullptr);
  auto reply = refused->on_message(qorin::testing::header_item("shop", "a.txt", 0644, "x"));
  ASSERT_TRUE(reply && reply->has_error());
  EXPECT_EQ(reply->error().code(), 9);
  EXPECT_EQ(reply->error().message(), "too many file writes are open for account 'shop'");
  // The refused stream is still alive but took no place, so the count stays at the bound.
  EXPECT_EQ(WriteSlots::global().account_count("shop"), WriteSlots::kAccountWrites);

  auto other = impl_->write_stream(nullptr);
  EXPECT_FALSE(other->on_message(qorin::testing::header_item("blog", "a.txt", 0644, "x")));
  // Destroying an unfinished stream is enough to free its place, which the next "shop" header then
  // takes.
  open.pop_back();
  auto again = impl_->write_stream(nullptr);
  EXPECT_FALSE(again->on_message(qorin::testing::header_item("shop", "a.txt", 0644, "x")));

  // A separate instance with small bounds, 2 per account and 3 for the host, so the host's bound
  // can be reached without touching the global one.
  WriteSlots host(2, 3);
  auto a1 = host.take("a");
  auto a2 = host.take("a");
  ASSERT_TRUE(a1 && a2);
  // "a" holds 2 of its 2 places while the host has only 2 of 3 taken, so the account's bound is
  // the one that refuses.
  EXPECT_EQ(host.take("a").error(), WriteSlots::Refusal::AccountFull);
  auto b1 = host.take("b");
  ASSERT_TRUE(b1);
  // "c" holds nothing, but a1, a2 and b1 fill the host's 3 places.
  EXPECT_EQ(host.take("c").error(), WriteSlots::Refusal::HostFull);
  a1->reset();  // the last copy of a place gives it back
  auto c1 = host.take("c");
  EXPECT_TRUE(c1);
  // Giving a1 back left the host at 2 and "a" at 1; "c" then brought the host to 3 again.
  EXPECT_EQ(host.host_count(), 3u);
  EXPECT_EQ(host.account_count("a"), 1u);
}

}  // namespace
}  // namespace qorin::agent::services

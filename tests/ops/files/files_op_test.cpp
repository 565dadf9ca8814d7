/*
 * Pins down how the file operations deal with their host. A table fixes error texts and reply
 * codes; the write and delete tests then run write_file and delete_entry against a mock host,
 * scripting its answers and checking which steps run, in which order and with which arguments.
 * With the mock, accounts and paths are plain values and no real home is touched. The last test
 * checks two helpers of the process-backed host: the temporary file name and the account's home
 * path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "ops/files/files_host.hpp"
#include "ops/files/mock_files_host.hpp"
#include "ops/files/process_files_host.hpp"

namespace qorin::ops::files {
namespace {

using core::Err;
using core::Result;
using core::Unit;
using core::privs::PrivError;
using core::validation::AccountName;
using core::validation::RelativePath;
using Kind = FilesOpError::Kind;
using ::testing::_;
using ::testing::Return;

TEST(FilesOpError, TextsAndReplyCodes) {
  struct Case {
    FilesOpError error;
    std::string text;
    FilesReplyCode code;
  };
  // A privilege error puts the inner PrivError's text after a fixed prefix, so two inner kinds are
  // tried: one without a number, and one where 9 must appear as "signal 9".
  const std::vector<Case> cases = {
      {FilesOpError::privilege(PrivError(PrivError::Kind::NoSuchAccount)),
       "privileged work as the account failed: no such account", FilesReplyCode::HostFailure},
      {FilesOpError::privilege(PrivError(PrivError::Kind::Signalled, 9)),
       "privileged work as the account failed: child terminated by signal 9", FilesReplyCode::HostFailure},
      {Kind::HomeNotUsable, "the account's home is not a directory the account owns", FilesReplyCode::Rejected},
      {Kind::ParentNotUsable, "a directory on the way to the file is not usable", FilesReplyCode::Rejected},
      {Kind::EscapesHome, "the path escapes the account's home", FilesReplyCode::Rejected},
      {Kind::NoSuchEntry, "no such entry", FilesReplyCode::NotFound},
      {Kind::NotOwnedRegularFile, "the entry is not a regular file the account owns", FilesReplyCode::Rejected},
      {Kind::WriteFailed, "the file could not be written", FilesReplyCode::HostFailure},
      {Kind::RemoveFailed, "the entry could not be removed", FilesReplyCode::HostFailure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(reply_code(c.error), c.code) << c.text;
  }
  // The numbers are pinned apart from the mapping above, so reordering the enum fails here even
  // when every name still matches.
  EXPECT_EQ(static_cast<int>(FilesReplyCode::NotFound), 3);
  EXPECT_EQ(static_cast<int>(FilesReplyCode::Rejected), 4);
  EXPECT_EQ(static_cast<int>(FilesReplyCode::HostFailure), 5);
}

using testing::MockFilesHost;

// The parse results are dereferenced unchecked, so the literals must stay valid; only the content
// varies.
WriteFileInput write_input(std::string content) {
  return WriteFileInput{*AccountName::parse("shop"), *RelativePath::parse("docs/a/b.txt"),
                        std::move(content), 0640};
}

TEST(WriteFile, CreatesParentsThenWritesAndCountsTheBytes) {
  MockFilesHost host;
  ::testing::InSequence order;
  const auto input = write_input("hello");
  // Both expectations belong to one sequence, so a write that comes before the parents are made
  // fails the test.
  EXPECT_CALL(host, create_parents_as_account(input.account, input.path)).WillOnce(Return(Unit{}));
  EXPECT_CALL(host, write_as_account(input.account, input.path, std::string_view("hello"), 0640u))
      .WillOnce(Return(Unit{}));
  auto written = write_file(host, input);
  ASSERT_TRUE(written);
  // The mock's success carries no count, so the 5 for "hello" must come from write_file itself.
  EXPECT_EQ(*written, 5u);
}

TEST(WriteFile, StopsAtTheFirstFailure) {
  MockFilesHost host;
  EXPECT_CALL(host, create_parents_as_account(_, _))
      .WillOnce(Return(Err{FilesOpError(Kind::ParentNotUsable)}));
  EXPECT_CALL(host, write_as_account(_, _, _, _)).Times(0);
  EXPECT_EQ(write_file(host, write_input("x")).error(), FilesOpError(Kind::ParentNotUsable));

  // A second mock keeps the two halves' expectations apart. Here the parents succeed, and the
  // write's own error must come back unchanged.
  MockFilesHost host2;
  EXPECT_CALL(host2, create_parents_as_account(_, _)).WillOnce(Return(Unit{}));
  EXPECT_CALL(host2, write_as_account(_, _, _, _)).WillOnce(Return(Err{FilesOpError(Kind::WriteFailed)}));
  EXPECT_EQ(write_file(host2, write_input("x")).error(), FilesOpError(Kind::WriteFailed));
}

TEST(DeleteEntry, ResolvesInsideTheHomeBeforeRemoving) {
  const DeleteEntryInput input{*AccountName::parse("shop"), *RelativePath::parse("a/b")};
  MockFilesHost refused;
  EXPECT_CALL(refused, resolve_in_account_home(input.account, std::string_view("a/b")))
      .WillOnce(Return(Err{FilesOpError(Kind::EscapesHome)}));
  EXPECT_CALL(refused, remove_as_account(_, _)).Times(0);
  EXPECT_EQ(delete_entry(refused, input).error(), FilesOpError(Kind::EscapesHome));

  MockFilesHost accepted;
  ::testing::InSequence order;
  // The resolved path serves as a gate only: the removal below is still asked for with the account
  // and the original relative path, not with /home/shop/a/b.
  EXPECT_CALL(accepted, resolve_in_account_home(_, _))
      .WillOnce(Return(std::filesystem::path("/home/shop/a/b")));
  EXPECT_CALL(accepted, remove_as_account(input.account, input.path))
      .WillOnce(Return(Err{FilesOpError(Kind::RemoveFailed)}));
  EXPECT_EQ(delete_entry(accepted, input).error(), FilesOpError(Kind::RemoveFailed));
}

TEST(ProcessFilesHost, TemporaryNameCarriesTheAgentPid) {
  const std::string name = temporary_entry_name();
  // With pid 42 the name is ".qorin-write-42-" followed by exactly nineteen digits. regex_match
  // covers the whole string, so a longer or shorter number fails.
  EXPECT_TRUE(std::regex_match(name, std::regex("\\.qorin-write-" + std::to_string(getpid()) + "-[0-9]{19}")))
      << name;
  EXPECT_EQ(account_home(*AccountName::parse("shop_eu")), "/home/shop_eu");
}

}  // namespace
}  // namespace qorin::ops::files

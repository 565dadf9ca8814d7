// The checks of the Files service that run before any host work: the
// WriteFile stream's collector, the DeleteEntry request, and the reply each
// host failure gets.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "agent/services/files/file_status.hpp"
#include "agent/services/files/validated_delete.hpp"
#include "agent/services/files/write_collector.hpp"
#include "agent/services/files/write_items.hpp"

namespace qorin::agent::services {
namespace {

// The checks compare whole messages, so rewording a refusal in the service breaks these tests
// until the text here is changed too.
constexpr const char* kHeaderFirst = "the first message of a write stream carries the header";
constexpr const char* kOneHeader =
    "the header belongs on the first message of a write stream, and there is exactly one of it";
constexpr const char* kTooLarge = "the file exceeds the agent's 1048576 byte limit for one write";
constexpr const char* kBadMode = "the mode is not a plain permission mode";

using qorin::testing::chunk_item;
using qorin::testing::header_item;

// Account, relative path and mode 0644 all pass the checks made in finish, so a row built on this
// header can be refused only for the order or the size of its items. Rows that test a field call
// header_item directly.
v1::WriteFileRequest good_header(std::string content = {}) {
  return header_item("shop", "docs/a.txt", 0644, std::move(content));
}

// refused_at and refusal together choose one of three outcomes. With an index, accept must refuse
// that item; with only a text, accept takes everything and finish refuses; with neither, the write
// goes ahead and content_bytes is compared.
struct StreamCase {
  std::string name;
  // Fed to accept one by one in this order. An empty list goes straight to finish, which then
  // answers that the header is missing.
  std::vector<v1::WriteFileRequest> items;
  // Index of the item that accept refuses, if any; the stream ends there.
  std::optional<std::size_t> refused_at;
  // The refusal text (of accept or of finish); empty when the write goes ahead.
  std::string refusal;
  // Compared only in rows without a refusal; refused rows leave it at zero and it is not read.
  std::size_t content_bytes = 0;  // of the accepted write
};

// The rows also fix which call refuses. A misplaced or second header and excess size are caught by
// accept as the item arrives. A header that never comes shows only at finish, and so do a bad
// account, path or mode, which accept lets through.
std::vector<StreamCase> stream_cases() {
  // Half the limit, so two of them reach it exactly: 524288 + 524288 = 1048576 is accepted, and
  // the further "x" makes 1048577 and is refused at index 2. The single-chunk row reaches the same
  // 1048577 in one item.
  const std::string half(524288, 'a');
  return {
      {"no items at all", {}, std::nullopt, kHeaderFirst},
      {"chunks only", {chunk_item("abc"), chunk_item("def")}, std::nullopt, kHeaderFirst},
      {"content before the header", {chunk_item("abc"), good_header()}, 1, kOneHeader},
      {"an empty item before the header", {v1::WriteFileRequest(), good_header()}, 1, kOneHeader},
      {"two headers", {good_header(), good_header()}, 1, kOneHeader},
      {"header only writes an empty file", {good_header()}, std::nullopt, "", 0},
      {"header carrying content",
       {good_header("hello"), chunk_item(" world")},
       std::nullopt,
       "",
       11},
      {"exactly the limit", {good_header(half), chunk_item(half)}, std::nullopt, "", 1048576},
      {"one byte past the limit",
       {good_header(half), chunk_item(half), chunk_item("x")},
       2,
       kTooLarge},
      {"a single chunk past the limit",
       {good_header(), chunk_item(std::string(1048577, 'z'))},
       1,
       kTooLarge},
      {"mode 0777", {header_item("shop", "a.txt", 0777)}, std::nullopt, "", 0},
      {"mode 01000", {header_item("shop", "a.txt", 01000)}, std::nullopt, kBadMode},
      {"mode 04000", {header_item("shop", "a.txt", 04000)}, std::nullopt, kBadMode},
      {"mode with every high bit",
       {header_item("shop", "a.txt", 0xFFFFFFFFu)},
       std::nullopt,
       kBadMode},
      {"account tested before path",
       {header_item("Shop", "/etc/passwd", 0644)},
       std::nullopt,
       "invalid account name"},
      {"empty path", {header_item("shop", "", 0644)}, std::nullopt, "path is empty"},
      {"absolute path",
       {header_item("shop", "/etc/passwd", 0644)},
       std::nullopt,
       "path is absolute"},
      {"parent component",
       {header_item("shop", "docs/../../etc", 0644)},
       std::nullopt,
       "path component traverses the tree"},
      {"path tested before mode", {header_item("shop", "", 04777)}, std::nullopt, "path is empty"},
  };
}

class WriteStream : public ::testing::TestWithParam<StreamCase> {};

// A refusal that comes too early fails at the assertion inside the loop, and one that never comes
// fails just after it, so the index in the row has to be exact.
TEST_P(WriteStream, AnswersAsTheStreamDeserves) {
  const auto& c = GetParam();
  WriteCollector collector;
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    // Taken before each accept so that a refused item can be shown to leave no trace: in the row
    // one byte past the limit the size is 1048576 both before and after "x".
    const std::size_t before = collector.content_size();
    auto accepted = collector.accept(c.items[i]);
    // The optional is tested before it is read, since most rows hold no index.
    if (c.refused_at && *c.refused_at == i) {
      ASSERT_FALSE(accepted) << "item " << i;
      EXPECT_EQ(accepted.error().code(), 1);
      EXPECT_EQ(accepted.error().message(), c.refusal);
      EXPECT_EQ(accepted.error().detail(), "");
      // A refused chunk is never kept.
      EXPECT_EQ(collector.content_size(), before);
      return;
    }
    ASSERT_TRUE(accepted) << "item " << i << ": " << accepted.error().message();
  }
  // Reached only when accept took every item. Without this check, a row that expects a refusal
  // from accept could still pass on the same text coming from finish.
  ASSERT_FALSE(c.refused_at) << "the stream should have been refused";
  auto input = collector.finish();
  // A text without an index belongs to finish: for mode 01000 accept takes the header, then finish
  // answers with kBadMode.
  if (!c.refusal.empty()) {
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().code(), 1);
    EXPECT_EQ(input.error().message(), c.refusal);
    EXPECT_EQ(input.error().detail(), "");
    return;
  }
  ASSERT_TRUE(input) << input.error().message();
  // Counts the header's own content along with the chunks: "hello" and " world" give 5 + 6 = 11.
  EXPECT_EQ(input->content.size(), c.content_bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteStream, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "mode 0777" becomes "mode_0777". Two rows must not differ
                           // in punctuation alone, because duplicate test names are rejected.
                           std::string n;
                           // The cast matters because isalnum is undefined for a negative char
                           // value.
                           for (char ch : info.param.name)
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// The table compares only sizes; this test checks the bytes, their order and each header field.
TEST(WriteCollector, FinishCarriesTheHeaderAndTheContentInOrder) {
  WriteCollector collector;
  ASSERT_TRUE(collector.accept(header_item("shop", "docs/a/b.txt", 0640, "one,")));
  // An empty chunk after the header is accepted and adds nothing, so the content is still
  // "one,two".
  ASSERT_TRUE(collector.accept(chunk_item("")));
  ASSERT_TRUE(collector.accept(chunk_item("two")));
  auto input = collector.finish();
  ASSERT_TRUE(input);
  EXPECT_EQ(input->account.str(), "shop");
  EXPECT_EQ(input->path.as_path(), "docs/a/b.txt");
  EXPECT_EQ(input->content, "one,two");
  EXPECT_EQ(input->mode, 0640u);
}

struct DeleteCase {
  std::string account;
  std::string path;
  bool recursive;
  std::string refusal;  // empty: valid
};

class DeleteRequest : public ::testing::TestWithParam<DeleteCase> {};

// Requests with several faults pin the order. "www-data" with "/etc" and recursion gets the
// account text, "../x" with recursion gets the path text, and only "docs", with a valid account
// and path, reaches the recursion text.
TEST_P(DeleteRequest, IsCheckedAccountThenPathThenRecursion) {
  const auto& c = GetParam();
  v1::DeleteEntryRequest req;
  req.set_account_username(c.account);
  req.set_path(c.path);
  req.set_recursive(c.recursive);
  auto input = validated_delete(req);
  if (c.refusal.empty()) {
    ASSERT_TRUE(input) << input.error().message();
    EXPECT_EQ(input->account.str(), c.account);
    EXPECT_EQ(input->path.as_path(), c.path);
    return;
  }
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().code(), 1);
  EXPECT_EQ(input.error().message(), c.refusal);
  EXPECT_EQ(input.error().detail(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeleteRequest,
    ::testing::Values(DeleteCase{"shop", "docs/old.txt", false, ""},
                      DeleteCase{"www-data", "/etc", true, "invalid account name"},
                      DeleteCase{"", "a", false, "invalid account name"},
                      DeleteCase{"shop", "../x", true, "path component traverses the tree"},
                      DeleteCase{"shop", "a//b", false, "path has an empty component"},
                      DeleteCase{
                          "shop", "docs", true,
                          "recursive removal is not implemented; this rpc removes one file"}));

TEST(FileStatus, EachHostFailureHasItsCodeAndText) {
  using ops::files::FilesOpError;
  using K = FilesOpError::Kind;
  // A bare Kind converts to the error, which keeps most rows short. The privilege row needs its
  // factory because it wraps a PrivError, whose own text follows the colon in the message.
  struct Case {
    FilesOpError error;
    int code;
    std::string message;
  };
  // The codes group the failures: 3 for an entry that is not there, 4 for a home, directory or
  // entry in an unsuitable state, 5 for work that was tried and failed.
  const std::vector<Case> cases = {
      {FilesOpError::privilege(core::privs::PrivError(core::privs::PrivError::Kind::NoSuchAccount)),
       5, "privileged work as the account failed: no such account"},
      {K::HomeNotUsable, 4, "the account's home is not a directory the account owns"},
      {K::ParentNotUsable, 4, "a directory on the way to the file is not usable"},
      {K::EscapesHome, 4, "the path escapes the account's home"},
      {K::NoSuchEntry, 3, "no such entry"},
      {K::NotOwnedRegularFile, 4, "the entry is not a regular file the account owns"},
      {K::WriteFailed, 5, "the file could not be written"},
      {K::RemoveFailed, 5, "the entry could not be removed"},
  };
  for (const auto& c : cases) {
    auto e = file_status::to_agent_error(c.error);
    EXPECT_EQ(e.code(), c.code) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.detail(), "");
  }
}

}  // namespace
}  // namespace qorin::agent::services

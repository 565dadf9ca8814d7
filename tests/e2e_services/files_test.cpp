// WriteFile and DeleteEntry through the real binary, inside the sandbox, on
// the home of a real account made with useradd; the refusals of the write
// stream; and the seven methods this agent does not implement.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "agent/services/files/write_items.hpp"
#include "agent/services/files/write_slots.hpp"
#include "agent/v1/files.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "support/eventually.hpp"

namespace qorin::e2e {
namespace {

namespace v1 = agent::v1;

// Drives the agent over gRPC and then looks at the disk, so an answer and its effect are checked
// together. Typed calls go through the fixture's stub, while malformed or deliberately unclosed
// requests go as raw bytes over the same channel. A refused write or delete arrives as status OK
// with an error inside the reply; the unimplemented methods answer with a gRPC status instead. The
// tests share one account's home, and the fixture records its entries before each test. A test
// that leaves entries there therefore removes them at its end, or later comparisons would start
// from a changed home.
constexpr const char* kHome = "/home/shop";
constexpr const char* kUnimplemented =
    "this agent implements FilesService.WriteFile and FilesService.DeleteEntry only; "
    "see proto/agent/v1/files.proto";
// The expected refusal texts spell this number out as 1048576, so a new limit has to be changed in
// those strings as well as here.
constexpr std::size_t kLimit = 1048576;

// Every entry below `dir`, as paths relative to it.
std::set<std::string> tree(const std::string& dir, const std::string& prefix = "") {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.insert(prefix + name);
    // A symbolic link has type DT_LNK, so a link to a directory is listed but not entered; the
    // walk cannot leave the home or loop through one.
    if (e->d_type == DT_DIR) {
      for (auto& sub : tree(dir + "/" + name, prefix + name + "/")) out.insert(sub);
    }
  }
  ::closedir(d);
  return out;
}

using qorin::testing::chunk_item;
using qorin::testing::header_item;
using agent::services::WriteSlots;

// Googletest builds a new fixture object for each test, so each one talks to a daemon of its own,
// while the account and its home carry over from test to test.
class Files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first because a fatal failure returns from this function: outside the sandbox, useradd
    // is not reached.
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    // The id check lets the command succeed when the account is already there, since useradd alone
    // fails on an existing name.
    ASSERT_EQ(sh("id shop >/dev/null 2>&1 || useradd -m shop"), 0);
  }

  void SetUp() override {
    // Repeated from the suite's set-up because a fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_TRUE(in_sandbox());
    stub_ = v1::FilesService::NewStub(daemon_.channel);
    struct passwd* pw = ::getpwnam("shop");
    ASSERT_NE(pw, nullptr);
    // Copied out at once: getpwnam returns a pointer to static storage that a later lookup may
    // overwrite.
    uid_ = pw->pw_uid;
    // Taken last, just before the test body, so whatever earlier tests left behind counts as part
    // of the starting state.
    before_ = tree(kHome);
  }

  // Sends the items on one WriteFile stream, then closes it.
  v1::WriteFileResponse write(const std::vector<v1::WriteFileRequest>& items) {
    grpc::ClientContext ctx;
    v1::WriteFileResponse reply;
    auto writer = stub_->WriteFile(&ctx, &reply);
    for (const auto& item : items) {
      // A false return means the call has already ended, so further items are pointless. It is not
      // a failure by itself: the loop falls through to Finish, which delivers the reply and the
      // real status.
      if (!writer->Write(item)) break;  // the agent answered already
    }
    writer->WritesDone();
    grpc::Status status = writer->Finish();
    // EXPECT rather than ASSERT, because googletest's fatal assertions work only in functions that
    // return void. The status must be OK even for a refused write; the caller looks for the
    // refusal in the reply.
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_NE(reply.result_case(), v1::WriteFileResponse::RESULT_NOT_SET);
    return reply;
  }

  // Works like write: a refusal is part of the reply under an OK status. Whether the reply holds
  // ok or error is left to the caller to check.
  v1::DeleteEntryResponse remove(const std::string& account, const std::string& path,
                                 bool recursive = false) {
    grpc::ClientContext ctx;
    v1::DeleteEntryRequest req;
    req.set_account_username(account);
    req.set_path(path);
    req.set_recursive(recursive);
    v1::DeleteEntryResponse reply;
    grpc::Status status = stub_->DeleteEntry(&ctx, req, &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    return reply;
  }

  // The home holds exactly what it held before the test: no file, no
  // temporary entry, no directory left by a refused write.
  void expect_home_unchanged() { EXPECT_EQ(tree(kHome), before_); }

  // Declared before stub_, so it is destroyed after it: the client side goes away before the
  // daemon it talks to.
  Daemon daemon_;
  std::unique_ptr<v1::FilesService::Stub> stub_;
  uid_t uid_ = 0;
  std::set<std::string> before_;
};

// Checks for the error case first, since error() on any other reply returns a default message with
// code 0 and would give misleading mismatches. The ASSERT returns from this helper only, so a
// caller looping over cases goes on to the next one. The message must match exactly and the detail
// must be empty.
void expect_refusal(const v1::WriteFileResponse& reply, int code, const std::string& message) {
  ASSERT_TRUE(reply.has_error()) << reply.DebugString();
  EXPECT_EQ(reply.error().code(), code);
  EXPECT_EQ(reply.error().message(), message);
  EXPECT_EQ(reply.error().detail(), "");
}

TEST_F(Files, WriteThenDelete) {
  // The header item carries content too: "hello " is 6 bytes and the chunk "world" 5, which gives
  // the 11 expected below. Neither docs nor docs/a is created by the test, so the write has to
  // make both.
  auto written = write({header_item("shop", "docs/a/b.txt", 0640, "hello "), chunk_item("world")});
  ASSERT_TRUE(written.has_ok()) << written.DebugString();
  EXPECT_EQ(written.ok().bytes_written(), 11u);

  EXPECT_EQ(read_file("/home/shop/docs/a/b.txt"), "hello world");
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path would fail the regular file
  // check. The mask 07777 takes in the set-id and sticky bits, so a stray one of those fails the
  // mode comparison as well.
  ASSERT_EQ(::lstat("/home/shop/docs/a/b.txt", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, uid_);
  // The parents get 0755 and the account as owner, whatever mode the header asked for the file.
  for (const char* dir : {"/home/shop/docs", "/home/shop/docs/a"}) {
    ASSERT_EQ(::lstat(dir, &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    EXPECT_EQ(st.st_uid, uid_) << dir;
  }

  auto removed = remove("shop", "docs/a/b.txt");
  ASSERT_TRUE(removed.has_ok()) << removed.DebugString();
  struct stat gone {};
  EXPECT_NE(::lstat("/home/shop/docs/a/b.txt", &gone), 0);

  // Deleting is not idempotent for the client: the second call for the same path is an error with
  // code 3, not a quiet success.
  auto again = remove("shop", "docs/a/b.txt");
  ASSERT_TRUE(again.has_error());
  EXPECT_EQ(again.error().code(), 3);
  EXPECT_EQ(again.error().message(), "no such entry");
  // Only the file was deleted through the agent. If docs stayed, a later test's starting snapshot
  // would hold it, and a refused write that wrongly created docs would go unnoticed.
  ASSERT_EQ(sh("rm -rf /home/shop/docs"), 0);
}

TEST_F(Files, HeaderOnlyWritesAnEmptyFileAndTheLimitItselfIsAccepted) {
  auto empty = write({header_item("shop", "empty.txt", 0600)});
  ASSERT_TRUE(empty.has_ok()) << empty.DebugString();
  EXPECT_EQ(empty.ok().bytes_written(), 0u);
  EXPECT_EQ(read_file("/home/shop/empty.txt"), "");

  // The header's content counts towards the limit: 524288 bytes there and 524288 in the chunk make
  // exactly 1048576, the largest size accepted. One byte more is the first case of the refused
  // streams.
  const std::string half(kLimit / 2, 'q');
  auto full = write({header_item("shop", "full.bin", 0644, half), chunk_item(half)});
  ASSERT_TRUE(full.has_ok()) << full.DebugString();
  EXPECT_EQ(full.ok().bytes_written(), kLimit);
  struct stat st {};
  ASSERT_EQ(::stat("/home/shop/full.bin", &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kLimit);
  ASSERT_EQ(sh("rm -f /home/shop/empty.txt /home/shop/full.bin"), 0);
}

// One row of the table below: name labels a failure, items may be empty for a stream closed
// without a message, and message is the whole expected text.
struct StreamRefusal {
  std::string name;
  std::vector<v1::WriteFileRequest> items;
  std::string message;
};

TEST_F(Files, RefusedStreamsLeaveNothingBehind) {
  const std::string half(kLimit / 2, 'q');
  // Sizes sit just over the edge: 524288 + 524288 + 1 is 1048577, and the second case passes the
  // limit within a single chunk. The two cases that open with the content "abc" expect different
  // messages: a second chunk gives the missing header text, a header in second place gives the
  // misplaced header text. The answer therefore depends on more than the first item.
  const std::vector<StreamRefusal> cases = {
      {"one byte past the limit",
       {header_item("shop", "docs/big.bin", 0644, half), chunk_item(half), chunk_item("x")},
       "the file exceeds the agent's 1048576 byte limit for one write"},
      {"far past the limit, more items after the refusal",
       {header_item("shop", "docs/big.bin", 0644), chunk_item(std::string(kLimit + 1, 'z')),
        chunk_item("more")},
       "the file exceeds the agent's 1048576 byte limit for one write"},
      {"header missing",
       {chunk_item("abc"), chunk_item("def")},
       "the first message of a write stream carries the header"},
      {"no items", {}, "the first message of a write stream carries the header"},
      {"content before the header",
       {chunk_item("abc"), header_item("shop", "docs/x.txt", 0644)},
       "the header belongs on the first message of a write stream, and there is exactly one of it"},
      {"header repeated",
       {header_item("shop", "docs/x.txt", 0644, "a"), header_item("shop", "docs/y.txt", 0644)},
       "the header belongs on the first message of a write stream, and there is exactly one of it"},
      {"set-user-id mode",
       {header_item("shop", "docs/x.txt", 04755, "a")},
       "the mode is not a plain permission mode"},
      {"path out of the home",
       {header_item("shop", "../root/x", 0644, "a")},
       "path component traverses the tree"},
  };
  // All cases run against one daemon, so each refusal must also leave it able to answer the next
  // stream. The home is compared after each case, which ties a leftover entry to the case that
  // made it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(write(c.items), 1, c.message);
    expect_home_unchanged();
  }
}

TEST_F(Files, ItemThatDoesNotDecodeIsRefusedInBand) {
  // The first item is valid, so the failure can only come from the second. The items go as raw
  // bytes because the typed stub cannot produce one that does not decode.
  v1::WriteFileRequest header = header_item("shop", "docs/x.txt", 0644);
  // Field 2 (chunk, a byte string) sent as a varint.
  auto r = call_stream(daemon_.channel, "/qorin.agent.v1.FilesService/WriteFile",
                       {header.SerializeAsString(), from_hex("1001")});
  ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.message;
  // Exactly one reply is required before it is parsed: the refusal has to be a WriteFileResponse
  // next to the OK status, not a bare status.
  ASSERT_EQ(r.replies.size(), 1u);
  v1::WriteFileResponse reply;
  ASSERT_TRUE(reply.ParseFromString(r.reply()));
  expect_refusal(reply, 1, "the write stream failed: Internal error");
  expect_home_unchanged();
}

// An item longer than the protocol's 4,194,304-byte message limit is a
// failure of the stream itself, answered in-band like one that does not
// decode; nothing of it is buffered into the content.
TEST_F(Files, ItemPastTheMessageLimitIsRefusedInBand) {
  // The content alone is 4194304 + 1 bytes, so the message is over the limit whatever the other
  // fields add. It is also far over the 1048576 byte write limit, yet the stream's own failure is
  // the text expected, because the item is never decoded.
  v1::WriteFileRequest big = header_item("shop", "docs/huge.bin", 0644, std::string(4194305, 'h'));
  auto r = call_stream(daemon_.channel, "/qorin.agent.v1.FilesService/WriteFile",
                       {big.SerializeAsString()});
  ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.code << " " << r.message;
  ASSERT_EQ(r.replies.size(), 1u);
  v1::WriteFileResponse reply;
  ASSERT_TRUE(reply.ParseFromString(r.reply()));
  expect_refusal(reply, 1, "the write stream failed: Operation was attempted past the valid range");
  expect_home_unchanged();
}

// The client sends the refused item (and more after it) but never closes
// its side: the answer must come anyway, and the rest is not read.
TEST_F(Files, RefusedStreamIsAnsweredBeforeTheClientCloses) {
  // Serialized up front, since the raw call takes byte strings and one case needs an item no
  // message type would produce.
  const std::string header = header_item("shop", "docs/open.txt", 0644, "a").SerializeAsString();
  const std::string more = chunk_item("more").SerializeAsString();
  const struct {
    std::string name;
    std::vector<std::string> items;
    std::string message;
  } cases[] = {
      {"content past the limit",
       {header, chunk_item(std::string(kLimit + 1, 'z')).SerializeAsString(), more, more},
       "the file exceeds the agent's 1048576 byte limit for one write"},
      {"header repeated",
       {header, header_item("shop", "docs/other.txt", 0644).SerializeAsString(), more, more},
       "the header belongs on the first message of a write stream, and there is exactly one of it"},
      {"item that does not decode",
       {header, from_hex("1001"), more, more},
       "the write stream failed: Internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike call_stream, the sending side stays open here. An agent that waited for the end of
    // the stream before answering would not pass, although it could pass the same refusals in the
    // tests above.
    auto r = call_stream_open(daemon_.channel, "/qorin.agent.v1.FilesService/WriteFile", c.items);
    ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.code << " " << r.message;
    ASSERT_EQ(r.replies.size(), 1u);
    v1::WriteFileResponse reply;
    ASSERT_TRUE(reply.ParseFromString(r.reply()));
    expect_refusal(reply, 1, c.message);
    expect_home_unchanged();
  }
}

// Header-only streams of eleven accounts, each a client of its own that
// keeps them open, fill every write place of the host; a stream that sends
// nothing for the idle limit is ended and its place given back, so a
// twelfth account's write answers OK again. A header naming no valid
// account takes no place at all.
TEST_F(Files, StalledStreamsOfElevenAccountsLeaveATwelfthAccountsWriteThrough) {
  // The call keeps using the context and the reply until it finishes, so both must stay at one
  // address; that is why the vector holds pointers. The writer is declared last and so is
  // destroyed first, before the context it depends on.
  struct Stalled {
    grpc::ClientContext ctx;
    v1::WriteFileResponse reply;
    std::unique_ptr<grpc::ClientWriter<v1::WriteFileRequest>> writer;
  };
  std::vector<std::unique_ptr<v1::FilesService::Stub>> clients;
  std::vector<std::unique_ptr<Stalled>> stalled;
  const auto stall = [&](int account, const std::string& file) {
    auto open = std::make_unique<Stalled>();
    open->writer = clients[account]->WriteFile(&open->ctx, &open->reply);
    // A true result says that the header was sent, not that the agent gave the stream a place. A
    // stream refused for lack of places is recorded in stalled all the same, and told apart at the
    // end by its message.
    const bool sent = open->writer->Write(header_item("stall" + std::to_string(account), file, 0644));
    stalled.push_back(std::move(open));
    return sent;
  };
  // Twelve connections although only eleven fill the places: the last, index 11, is kept for the
  // extra streams opened while probing.
  for (int account = 0; account < 12; ++account) {
    clients.push_back(v1::FilesService::NewStub(connect(daemon_.socket)));
  }
  // Eleven accounts with 24 streams each make 264 open streams. No account named stall0 to stall10
  // is created here, so a place has to be taken on the header alone, before any content is
  // written.
  for (int account = 0; account < 11; ++account) {
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(stall(account, "s" + std::to_string(i) + ".txt"));
  }
  const auto late = [&] { return write({header_item("shop", "docs/late.txt", 0644, "late")}); };
  // The attack holds: the host's places are all taken. A probe sent while
  // the attack's last headers are still on their way takes a place that one
  // of them is then refused, and gives it back when its write is done: the
  // attacker opens another stream then, as a real one keeps doing.
  v1::WriteFileResponse last;
  int more = 0;
  // The 15 seconds allowed here are shorter than the 20 second idle limit, while the 60 seconds
  // allowed further down are longer, so the second wait can outlast the stalled streams.
  ASSERT_TRUE(qorin::test::eventually(
      [&] {
        last = late();
        if (last.has_ok()) {
          EXPECT_TRUE(stall(11, "more" + std::to_string(more++) + ".txt"));
        }
        return last.has_error() && last.error().message() == "too many file writes are open on this host";
      },
      std::chrono::seconds(15), std::chrono::milliseconds(200)))
      << "the last answer: " << last.DebugString();
  // An empty name, one with a capital letter, one with path characters and one of 40 characters:
  // each must be refused with code 1.
  for (const std::string& name : std::vector<std::string>{"", "Bad", "../x", std::string(40, 'a')}) {
    SCOPED_TRACE(name);
    auto refused = write({header_item(name, "docs/late.txt", 0644, "late")});
    ASSERT_TRUE(refused.has_error()) << refused.DebugString();
    EXPECT_EQ(refused.error().code(), 1) << refused.DebugString();
  }

  EXPECT_TRUE(qorin::test::eventually([&] { return late().has_ok(); }, std::chrono::seconds(60),
                                      std::chrono::seconds(1)));
  EXPECT_EQ(read_file("/home/shop/docs/late.txt"), "late");
  // Each stalled client is told why its stream ended.
  std::size_t idle = 0;
  for (auto& open : stalled) {
    // Blocks until the agent has ended the stream, which for a stream opened during probing may be
    // later than for the first ones. The status is OK because being timed out is also reported
    // inside the reply.
    ASSERT_TRUE(open->writer->Finish().ok());
    ASSERT_TRUE(open->reply.has_error()) << open->reply.DebugString();
    idle += open->reply.error().message() == "the write stream sent nothing for 20 seconds";
  }
  // Streams refused for lack of a place carry another message and are not counted. Equality shows
  // both that stalled streams held every place and that each of those places ended through the
  // idle limit.
  EXPECT_EQ(idle, WriteSlots::kHostWrites);
  ASSERT_EQ(sh("rm -rf /home/shop/docs"), 0);
}

// The 10 bytes of "first part" and the 65536 of the chunk stay far below the limit, so the
// cancelled call is the only reason for nothing to be written. WritesDone is never called: the
// agent must not take the end of a broken stream for the end of the file.
TEST_F(Files, StreamCutInTheMiddleWritesNothing) {
  {
    grpc::ClientContext ctx;
    v1::WriteFileResponse reply;
    auto writer = stub_->WriteFile(&ctx, &reply);
    ASSERT_TRUE(writer->Write(header_item("shop", "docs/cut.txt", 0644, "first part")));
    ASSERT_TRUE(writer->Write(chunk_item(std::string(65536, 'c'))));
    ctx.TryCancel();
    EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The agent still serves, and nothing of the cut write exists.
  auto after = remove("shop", "docs/cut.txt");
  // Code 3 is the answer for a missing entry, so this call shows both that the daemon still
  // responds and that the file is absent.
  ASSERT_TRUE(after.has_error());
  EXPECT_EQ(after.error().code(), 3);
  expect_home_unchanged();
}

TEST_F(Files, HostRefusalsReachTheClientWithTheirCodes) {
  // The name is well formed but has no account behind it, which gives code 5; a malformed name
  // gives code 1 in the stalled stream test.
  auto no_account = write({header_item("nosuchuser", "a.txt", 0644, "x")});
  expect_refusal(no_account, 5, "privileged work as the account failed: no such account");

  // The link lies inside the home but leads out of it, so each call below has a path that looks
  // harmless as text and is refused only once the directories are resolved.
  ASSERT_EQ(sh("ln -s /etc /home/shop/etc-link"), 0);
  auto through_link = write({header_item("shop", "etc-link/x.conf", 0644, "x")});
  expect_refusal(through_link, 4, "a directory on the way to the file is not usable");
  struct stat st {};
  // A refusal alone is not enough: the target outside the home is checked too, here for a file
  // that must not appear and below for one that must not vanish.
  EXPECT_NE(::lstat("/etc/x.conf", &st), 0);

  auto escapes = remove("shop", "etc-link/hostname");
  ASSERT_TRUE(escapes.has_error());
  EXPECT_EQ(escapes.error().code(), 4);
  EXPECT_EQ(escapes.error().message(), "the path escapes the account's home");
  EXPECT_EQ(::lstat("/etc/hostname", &st), 0);

  auto recursive = remove("shop", "etc-link", true);
  ASSERT_TRUE(recursive.has_error());
  EXPECT_EQ(recursive.error().code(), 1);
  EXPECT_EQ(recursive.error().message(),
            "recursive removal is not implemented; this rpc removes one file");
  // Removes the link itself, not /etc. Without -f, rm fails on a missing path, so this also proves
  // that the refused recursive call left the link in place.
  ASSERT_EQ(sh("rm /home/shop/etc-link"), 0);
}

// Here the refusal is the gRPC status itself. Each request sets only a field or a few, as the
// answer must not depend on what was asked.
TEST_F(Files, TheSevenOtherMethodsAreUnimplemented) {
  auto expect_unimplemented = [](const grpc::Status& s, const char* method) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
    EXPECT_EQ(s.error_message(), kUnimplemented) << method;
  };
  {
    grpc::ClientContext ctx;
    v1::ListDirectoryRequest req;
    req.set_account_username("shop");
    req.set_path("docs");
    v1::ListDirectoryResponse reply;
    expect_unimplemented(stub_->ListDirectory(&ctx, req, &reply), "ListDirectory");
  }
  {
    grpc::ClientContext ctx;
    v1::ReadFileRequest req;
    req.set_account_username("shop");
    req.set_path(".bashrc");
    req.set_max_bytes(10);
    auto reader = stub_->ReadFile(&ctx, req);
    v1::ReadFileResponse item;
    // ReadFile streams its replies, so Read must return false straight away; only then does Finish
    // give the final status.
    EXPECT_FALSE(reader->Read(&item)) << "ReadFile sent an item";
    expect_unimplemented(reader->Finish(), "ReadFile");
  }
  {
    grpc::ClientContext ctx;
    v1::MoveEntryRequest req;
    req.set_source_path("a");
    v1::MoveEntryResponse reply;
    expect_unimplemented(stub_->MoveEntry(&ctx, req, &reply), "MoveEntry");
  }
  {
    grpc::ClientContext ctx;
    v1::CreateDirectoryRequest req;
    req.set_mode(0755);
    v1::CreateDirectoryResponse reply;
    expect_unimplemented(stub_->CreateDirectory(&ctx, req, &reply), "CreateDirectory");
  }
  {
    grpc::ClientContext ctx;
    v1::ChangePermissionsRequest req;
    req.set_recursive(true);
    v1::ChangePermissionsResponse reply;
    expect_unimplemented(stub_->ChangePermissions(&ctx, req, &reply), "ChangePermissions");
  }
  {
    grpc::ClientContext ctx;
    v1::CreateArchiveRequest req;
    req.add_source_paths("a");
    req.add_source_paths("b");
    v1::CreateArchiveResponse reply;
    expect_unimplemented(stub_->CreateArchive(&ctx, req, &reply), "CreateArchive");
  }
  {
    grpc::ClientContext ctx;
    v1::ExtractArchiveRequest req;
    req.set_format(7);
    v1::ExtractArchiveResponse reply;
    expect_unimplemented(stub_->ExtractArchive(&ctx, req, &reply), "ExtractArchive");
  }
  expect_home_unchanged();
}

// Their requests are decoded before the answer: one that does not decode is
// INTERNAL with the decoder's text, never the UNIMPLEMENTED answer, and
// ReadFile sends no item either way.
TEST_F(Files, UnimplementedMethodsDecodeTheirRequestFirst) {
  // The byte 12 at the end of each bad request is the tag of field 2 with its length missing. In
  // five of the rows a complete field comes before it, so the decoder has to read on to find the
  // damage. Spaces only set fields apart for the reader.
  const struct {
    const char* method;
    const char* bad;   // field 2 (a string) cut off before its length
    const char* good;  // well formed, fields set
  } cases[] = {
      {"ListDirectory", "0A0173 12", "0A0473686F70"},
      {"ReadFile", "1801 12", "0A0473686F70 1803"},
      {"MoveEntry", "12", "1A0161"},
      {"CreateDirectory", "1801 12", "18ED03"},
      {"ChangePermissions", "2001 12", "2001"},
      {"CreateArchive", "12", "120161 120162"},
      {"ExtractArchive", "2007 12", "2007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string path = std::string("/qorin.agent.v1.FilesService/") + c.method;
    auto hex = [](std::string s) {
      s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
      return from_hex(s);
    };
    // A unary call is one message each way on the wire, so the raw stream helper serves these
    // methods as well as the streaming one.
    auto bad = call_stream(daemon_.channel, path, {hex(c.bad)});
    EXPECT_EQ(bad.code, grpc::StatusCode::INTERNAL) << bad.message;
    // rfind with position 0 can match only at the start, so this tests for the prefix; the
    // decoder's own wording after it is left open.
    EXPECT_EQ(bad.message.rfind("failed to decode Protobuf message: ", 0), 0u) << bad.message;
    EXPECT_TRUE(bad.replies.empty());
    // Sent on the same channel right after the bad request, so a decoding failure must not spoil
    // the connection for the next call.
    auto good = call_stream(daemon_.channel, path, {hex(c.good)});
    EXPECT_EQ(good.code, grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(good.message, kUnimplemented);
    EXPECT_TRUE(good.replies.empty());
  }
  expect_home_unchanged();
}

}  // namespace
}  // namespace qorin::e2e

// The manifest and sidecar files: the pretty writer against files written by
// hand, and the strict reader against what it must refuse and skip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backup_id.hpp"
#include "ops/backup/model/backup_json.hpp"
#include "ops/backup/read_sidecar.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;
using RK = UnreadableReason::Kind;


// Reads the file in binary mode so that its bytes come back unchanged for an exact comparison. A
// file that cannot be opened gives an empty string and no exception, so a missing golden file
// shows up as a failed expectation in the caller.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QORIN_SOURCE_DIR) + "/tests/ops/backup/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Leaves the manifest's version and agent version at their defaults. The hand-written file has to
// carry those same values, so changing a default means editing that file too.
BackupManifest manifest_with(std::vector<ManifestDatabase> databases, std::uint64_t home_bytes) {
  BackupManifest m;
  m.account = "alice";
  m.backup_id = kId;
  m.created_at_unix = 1700000000;
  m.home_bytes = home_bytes;
  m.databases = std::move(databases);
  return m;
}

const ManifestDatabase kShop{"alice_shop", 2048,
                             "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
// A size of 0 beside the 2048 above, so the file and the round trip cover an empty database as
// well as an ordinary one.
const ManifestDatabase kBlog{"alice_blog", 0,
                             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
const std::string kArtifactSha = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";

// Writer and reader are each held against the same hand-written file. Testing them only against
// each other would let a mistake they share go unseen.
TEST(BackupJson, ManifestIsWrittenAsTheHandWrittenFile) {
  const BackupManifest m = manifest_with({kShop, kBlog}, 123456);
  EXPECT_EQ(to_pretty_json(m), golden("manifest.json"));
  auto back = parse_manifest(golden("manifest.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(BackupJson, SidecarsAreWrittenAsTheHandWrittenFiles) {
  const BackupSummary readable{kId, 1, BackupState(ReadableBackup{manifest_with({}, 0), 4096, kArtifactSha})};
  EXPECT_EQ(to_pretty_json(readable), golden("sidecar-no-databases.json"));
  // Looks into the golden file itself: an empty list has to stay on one line as [], even if
  // someone edits the file and the writer together.
  EXPECT_NE(golden("sidecar-no-databases.json").find("\"databases\": [],\n"), std::string::npos);
  // The summary's own version is 1 while the reason carries 3. Keeping them different shows that
  // the round trip does not mix up the two numbers.
  const BackupSummary unknown{kId, 1, BackupState(UnreadableReason::unknown_version(3))};
  EXPECT_EQ(to_pretty_json(unknown), golden("sidecar-unknown-version.json"));
  for (const auto& s : {readable, unknown}) {
    auto back = parse_summary(to_pretty_json(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
}

// A compact sidecar whose pieces the table below changes one at a time.
std::string sidecar(const std::string& top_extra = "", const std::string& version = "\"version\":1,",
                    const std::string& bytes = "9", const std::string& created = "1700000000",
                    const std::string& db_extra = "", const std::string& manifest_extra = "",
                    const std::string& readable_extra = "") {
  // Arguments are pasted in as raw JSON, so each brings its own comma: top_extra and version end
  // with one, while db_extra, manifest_extra and readable_extra begin with one. bytes and created
  // are bare values, which lets a row pass malformed numbers such as 1.0 or -0.
  return "{" + top_extra + "\"backup_id\":\"" + kId + "\"," + version +
         "\"state\":{\"readable\":{\"manifest\":{\"version\":1,\"account\":\"alice\",\"backup_id\":\"" +
         kId + "\",\"created_at_unix\":" + created + manifest_extra +
         ",\"home_bytes\":5,\"databases\":[{\"name\":\"alice_shop\",\"bytes\":7" + db_extra +
         ",\"sha256\":\"ab\"}],\"agent_version\":\"1.0.0-beta.1\"},\"artifact_bytes\":" + bytes +
         ",\"artifact_sha256\":\"cd\"" + readable_extra + "}}}";
}

// The parsed form of sidecar() with its default arguments: home 5, database 7 with digest ab,
// artifact 9 with digest cd. A value changed there has to change here too. The versions are not
// set, so their defaults must match the 1 and 1.0.0-beta.1 in the text.
BackupState readable_state(std::uint64_t artifact_bytes = 9, std::int64_t created = 1700000000) {
  BackupManifest m;
  m.account = "alice";
  m.backup_id = kId;
  m.created_at_unix = created;
  m.home_bytes = 5;
  m.databases = {ManifestDatabase{"alice_shop", 7, "ab"}};
  return BackupState(ReadableBackup{m, artifact_bytes, "cd"});
}

class SidecarFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorin-sidecar.XXXXXX";
    // mkdtemp writes the final name into the array, which is why tmpl is not a pointer to a
    // literal. If it fails, the test body is skipped and TearDown runs with an empty path, which
    // removes nothing.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  BackupState read_text(const std::string& text) {
    const fs::path p = dir_ / "x.meta.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // read_sidecar opens the path. Truncation matters because all the rows reuse one file, and a
    // longer earlier text would leave its tail behind.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return read_sidecar(p);
  }
  fs::path dir_;
};

TEST_F(SidecarFile, ReaderTable) {
  const BackupState corrupt(RK::Corrupt);
  struct Case {
    const char* what;
    std::string text;
    BackupState want;
  };
  // A well-formed version other than 1 gives unknown_version with that number, and a missing one
  // gives 0; malformed input gives Corrupt. Limits are tested at the edge: 18446744073709551615 is
  // accepted as the artifact size but one more is not, 4294967296 is 2^32, one past a 32-bit
  // version, and 9223372036854775808 is 2^63, one past a signed creation time.
  const std::vector<Case> cases = {
      {"the plain sidecar", sidecar(), readable_state()},
      {"white space after it", sidecar() + " \n\t\r\n", readable_state()},
      {"white space before it", "\n  " + sidecar(), readable_state()},
      {"no backup_id", "{\"version\":1," + sidecar().substr(sidecar().find("\"state\"")), readable_state()},
      {"extra keys at every level",
       sidecar("\"zzz\":{\"deep\":[1,2.5,-3,{\"x\":null}]},", "\"version\":1,", "9", "1700000000",
               ",\"extra\":true", ",\"also\":\"yes\"", ",\"more\":[]"),
       readable_state()},
      {"the largest unsigned artifact size", sidecar("", "\"version\":1,", "18446744073709551615"),
       readable_state(18446744073709551615ull)},
      {"a creation time before the epoch", sidecar("", "\"version\":1,", "9", "-5"),
       readable_state(9, -5)},
      {"what the home cost on disk", sidecar("", "\"version\":1,", "9", "1700000000", "",
                                             ",\"home_allocated_bytes\":8192,\"home_inodes\":3"),
       [] {
         // Starts from the default state and sets just the two optional fields, so the row fails
         // if reading them disturbs anything else. The other readable rows omit both keys and must
         // still be accepted.
         BackupState state = readable_state();
         ReadableBackup r = state.readable_backup();
         r.manifest.home_allocated_bytes = 8192;
         r.manifest.home_inodes = 3;
         return BackupState(r);
       }()},
      {"an inode count that is not a number",
       sidecar("", "\"version\":1,", "9", "1700000000", "", ",\"home_inodes\":\"3\""), corrupt},
      {"no version", sidecar("", ""), BackupState(UnreadableReason::unknown_version(0))},
      {"version 2", sidecar("", "\"version\":2,"), BackupState(UnreadableReason::unknown_version(2))},
      {"a key given twice", sidecar("", "\"version\":1,\"version\":1,"), corrupt},
      {"a key given twice in a database", sidecar("", "\"version\":1,", "9", "1700000000", ",\"bytes\":7"),
       corrupt},
      {"-0 as an unsigned", sidecar("", "\"version\":1,", "-0"), corrupt},
      {"-1 as an unsigned", sidecar("", "\"version\":1,", "-1"), corrupt},
      {"-1 as the version", sidecar("", "\"version\":-1,"), corrupt},
      {"a fraction", sidecar("", "\"version\":1,", "1.0"), corrupt},
      {"an exponent", sidecar("", "\"version\":1,", "1e2"), corrupt},
      {"2^64", sidecar("", "\"version\":1,", "18446744073709551616"), corrupt},
      {"a version past 32 bits", sidecar("", "\"version\":4294967296,"), corrupt},
      {"a creation time past 63 bits", sidecar("", "\"version\":1,", "9", "9223372036854775808"),
       corrupt},
      {"a version as text", sidecar("", "\"version\":\"1\","), corrupt},
      {"trailing text", sidecar() + "x", corrupt},
      {"a second document", sidecar() + "{}", corrupt},
      {"a byte-order mark", "\xEF\xBB\xBF" + sidecar(), corrupt},
      {"bad UTF-8 in an ignored text", sidecar("\"zzz\":\"\xC3\x28\","), corrupt},
      {"bad UTF-8 outside texts", sidecar() + " \xFF", corrupt},
      {"a comment", "/* c */" + sidecar(), corrupt},
      {"no state", "{\"backup_id\":\"" + kId + "\",\"version\":1}", corrupt},
      {"a state neither readable nor unreadable", "{\"version\":1,\"state\":{\"lost\":{}}}", corrupt},
      {"unreadable NotARegularFile", "{\"version\":1,\"state\":{\"unreadable\":\"NotARegularFile\"}}",
       BackupState(RK::NotARegularFile)},
      {"unreadable UnknownVersion",
       "{\"version\":1,\"state\":{\"unreadable\":{\"UnknownVersion\":{\"version\":3}}}}",
       BackupState(UnreadableReason::unknown_version(3))},
      {"an unknown reason", "{\"version\":1,\"state\":{\"unreadable\":\"Lost\"}}", corrupt},
      {"an empty file", "", corrupt},
      {"null", "null", corrupt},
      {"a list", "[]", corrupt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text(c.text), c.want) << c.what << ": " << c.text;
  }
  // Exactly one member: a second beside `readable` is refused.
  const std::string two = "{\"version\":1,\"state\":{\"unreadable\":\"Corrupt\",\"readable\":1}}";
  EXPECT_EQ(read_text(two), corrupt);
  // The first member alone would give NotARegularFile, as a row above shows, so Corrupt here can
  // come only from refusing the second key.
  const std::string also = "{\"version\":1,\"state\":{\"unreadable\":\"NotARegularFile\",\"x\":1}}";
  EXPECT_EQ(read_text(also), corrupt);
}

TEST_F(SidecarFile, WhatCannotBeReadIsCorruptAndNothingBlocks) {
  const BackupState corrupt(RK::Corrupt);
  EXPECT_EQ(read_sidecar(dir_ / "absent.meta.json"), corrupt);
  // A FIFO would block a plain open until a writer came.
  ASSERT_EQ(mkfifo((dir_ / "fifo.meta.json").c_str(), 0600), 0);
  EXPECT_EQ(read_sidecar(dir_ / "fifo.meta.json"), corrupt);
  // A device that never reaches its end: a reader that went on until end of file would not return.
  EXPECT_EQ(read_sidecar("/dev/zero"), corrupt);
  EXPECT_EQ(read_sidecar(dir_), corrupt);
  // A link is not followed, even to a good sidecar.
  std::ofstream(dir_ / "good.meta.json") << sidecar();
  // Read directly first, so that the refusal through the link below can be blamed on the link and
  // not on the content.
  EXPECT_EQ(read_sidecar(dir_ / "good.meta.json"), readable_state());
  fs::create_symlink(dir_ / "good.meta.json", dir_ / "link.meta.json");
  EXPECT_EQ(read_sidecar(dir_ / "link.meta.json"), corrupt);
}

TEST(BackupJson, ManifestReaderHasNoDefaults) {
  const std::string full = golden("manifest.json");
  // The unchanged text must parse, or the refusals below would prove nothing.
  ASSERT_TRUE(parse_manifest(full));
  for (const char* key : {"\"version\"", "\"account\"", "\"backup_id\"", "\"created_at_unix\"",
                          "\"home_bytes\"", "\"agent_version\""}) {
    std::string text = full;
    // Renaming keeps the JSON well formed, so what the reader meets is a missing key and not a
    // syntax error. The quotes are part of the search, so "version" does not match inside
    // "agent_version".
    text.replace(text.find(key), std::string(key).size(), "\"renamed\"");
    EXPECT_FALSE(parse_manifest(text)) << key;
  }
  std::string no_sha = full;
  // The 8 is the key's six characters plus two quotes. Only the first database loses its digest,
  // so one incomplete entry is enough to refuse the whole manifest.
  no_sha.replace(no_sha.find("\"sha256\""), 8, "\"sha257\"");
  EXPECT_FALSE(parse_manifest(no_sha));
}

}  // namespace
}  // namespace qorin::ops::backup

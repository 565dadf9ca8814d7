// The real host's file slots in a private directory, without root's tree:
// reading material, writing and removing the marker, the switch of a
// domain's directory with stand-in commands, and start-up's recovery of
// the layouts an interrupted switch leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ops/ssl/material_switch.hpp"
#include "ops/ssl/process_ssl_host.hpp"

namespace qorin::ops::ssl {
namespace {

// Gives each test its own directory, removed again afterwards, while host_ is the real
// implementation, so the checks run against actual files, modes and links.
class ProcessSslHostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array rather than a pointer to a literal, because mkdtemp replaces the six X
    // characters in place and dir_ is then taken from the result.
    char name[] = "/tmp/qorin-ssl-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream does not create parent directories, so a name such as "shop.test/notes.txt" needs
  // its directory made first. The temporary stream closes at the end of the statement, so the
  // bytes can be read by the next call.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::filesystem::path dir_;
  ProcessSslHost host_;
};

// Three outcomes are kept apart: the text, success holding an empty optional when there is no
// file, and an error when something is there but cannot be used as material.
TEST_F(ProcessSslHostFiles, ReadMaterialTellsMissingFromUnreadable) {
  write("good.pem", "-----BEGIN CERTIFICATE-----\n");
  // Byte 0xE9 opens a three-byte UTF-8 sequence, but a newline follows it, so the file is not
  // valid UTF-8 and has to be refused although it can be opened.
  write("latin1.pem", "caf\xe9\n");
  // The link points at the file that reads well, so its refusal below can only come from being a
  // link.
  std::filesystem::create_symlink(dir_ / "good.pem", dir_ / "link.pem");
  std::filesystem::create_directory(dir_ / "dir.pem");

  auto good = host_.read_material(dir_ / "good.pem");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, std::optional<std::string>("-----BEGIN CERTIFICATE-----\n"));
  auto missing = host_.read_material(dir_ / "missing.pem");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  for (const char* bad : {"latin1.pem", "link.pem", "dir.pem"}) {
    auto read = host_.read_material(dir_ / bad);
    ASSERT_FALSE(read) << bad;
    // A bad encoding, a link and a directory share one message, which differs only in the path.
    EXPECT_EQ(read.error(),
              SslOpError(SslOpError::WriteMaterial{"could not read " + (dir_ / bad).string()}));
  }
}

TEST_F(ProcessSslHostFiles, MarkerIsTheFixedTextWithMode0644WhateverTheUmask) {
  // Under this umask a file created with 0644 would end up as 0600, so the mode check below passes
  // only if the host sets the mode independently of the umask. The umask belongs to the whole
  // process and must be put back for later tests.
  const mode_t old = ::umask(0077);
  ASSERT_TRUE(host_.write_self_signed_marker(dir_ / "self-signed.marker"));
  ::umask(old);
  auto text = host_.read_material(dir_ / "self-signed.marker");
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(**text, kSelfSignedMarkerText);
  // Pins the length separately, since the comparison with the constant would still pass after an
  // edit to the constant itself.
  EXPECT_EQ((*text)->size(), 78u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "self-signed.marker").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_TRUE(host_.remove_self_signed_marker(dir_ / "self-signed.marker"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "self-signed.marker"));
  EXPECT_TRUE(host_.remove_self_signed_marker(dir_ / "self-signed.marker"));  // missing is fine
}

class MaterialSwitch : public ProcessSslHostFiles {
 protected:
  void SetUp() override {
    // Must run first, as it fills dir_. mkdtemp creates the directory as 0700, and the chmod
    // loosens it so that a later 0700 on the root shows that a switch set it.
    ProcessSslHostFiles::SetUp();
    ::chmod(dir_.c_str(), 0755);
    // Both files share one directory, which does not exist yet: the first switch has to create it.
    paths_ = {dir_ / "shop.test/fullchain.pem", dir_ / "shop.test/privkey.pem"};
  }
  // An empty optional asks for removal of the pair. The last command always succeeds here, so a
  // refusal in these tests comes from the validate command alone.
  SslResult<void> put(const std::optional<CertificateMaterial>& material,
                      const Command& validate = kTrue) {
    return switch_material(host_, paths_, material, validate, kTrue);
  }
  // Folds a missing file and a read error into one word, so a failed comparison prints something
  // legible.
  std::string read(const std::filesystem::path& path) {
    auto text = host_.read_material(path);
    return text && text->has_value() ? **text : "<absent>";
  }
  // Everything in the root, sorted; directories end in "/".
  std::vector<std::string> tree() {
    // Hidden names are listed too, so comparing the whole list also proves that no pending note or
    // spare pair directory stays behind. Sorting is needed because directory iteration has no
    // fixed order.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      names.push_back(std::filesystem::relative(entry.path(), dir_).string() +
                      (entry.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Static because a default argument, as in put, cannot name a non-static member.
  static inline const Command kTrue{"/bin/true", {}};
  SiteCertificate paths_;
  // Neither text ends in a newline, yet the files do: "B-KEY" is read back as "B-KEY\n".
  const CertificateMaterial a_{"A-CERT", "A-KEY"};
  const CertificateMaterial b_{"B-CERT", "B-KEY"};
};

TEST_F(MaterialSwitch, ReplacesThePairAndTheMarkerAsOneAndKeepsForeignFiles) {
  ASSERT_TRUE(put(a_));
  // Both files are placed by hand in the live directory. The next switch must drop the first,
  // which described the old pair, and carry the second over.
  write("shop.test/self-signed.marker", "m\n");
  write("shop.test/notes.txt", "mine\n");
  ASSERT_TRUE(put(b_));
  EXPECT_EQ(tree(), (std::vector<std::string>{"shop.test/", "shop.test/fullchain.pem",
                                              "shop.test/notes.txt", "shop.test/privkey.pem"}));
  EXPECT_EQ(read(paths_.private_key), "B-KEY\n");
  EXPECT_EQ(read(paths_.certificate), "B-CERT\n");
  EXPECT_EQ(read(dir_ / "shop.test/notes.txt"), "mine\n");
  struct stat st {};
  // The root gets the mode a generation gives it too, whichever comes first.
  for (const auto& [path, mode] : {std::pair{dir_, 0700u},
                                   {dir_ / "shop.test", 0700u},
                                   {paths_.private_key, 0600u},
                                   {paths_.certificate, 0644u}}) {
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  // The pair goes, but the directory has to stay for as long as a foreign file is in it.
  ASSERT_TRUE(put(std::nullopt));
  EXPECT_EQ(tree(), (std::vector<std::string>{"shop.test/", "shop.test/notes.txt"}));
  std::filesystem::remove(dir_ / "shop.test/notes.txt");
  // Nothing to remove: no command runs, and the empty directory goes.
  ASSERT_TRUE(put(std::nullopt, {"/nonexistent/nginx", {}}));
  EXPECT_EQ(tree(), std::vector<std::string>{});
}

TEST_F(MaterialSwitch, ARefusalPutsThePreviousDirectoryBackWhole) {
  ASSERT_TRUE(put(a_));
  // Stands in for a validator that rejects the material: the text goes to stderr and the exit
  // status is 1. The error below carries that output unchanged, including the newline echo adds.
  const Command refuses{"/bin/sh", {"-c", "echo 'key values mismatch' >&2; exit 1"}};
  auto replaced = put(b_, refuses);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), SslOpError(SslOpError::Validation{"key values mismatch\n"}));
  // A refused removal has to bring the pair back just as a refused replacement does.
  auto removed = put(std::nullopt, refuses);
  ASSERT_FALSE(removed);
  EXPECT_EQ(tree(), (std::vector<std::string>{"shop.test/", "shop.test/fullchain.pem",
                                              "shop.test/privkey.pem"}));
  EXPECT_EQ(read(paths_.private_key), "A-KEY\n");
  EXPECT_EQ(read(paths_.certificate), "A-CERT\n");
  // Refused where there was nothing: nothing again.
  std::filesystem::remove_all(dir_ / "shop.test");
  // With no previous directory to restore, undoing means deleting the new one.
  ASSERT_FALSE(put(b_, refuses));
  EXPECT_EQ(tree(), std::vector<std::string>{});
}

// The layouts a crash leaves, as start-up finds them: the live directory
// of a domain whose switch is not marked done, and what waits beside it.
TEST_F(MaterialSwitch, RecoveryUndoesEveryUnfinishedSwitchAndClearsLeftovers) {
  // One layout on disk and what recovery must make of it. The note .qorin-switch-pending marks a
  // switch as unfinished; without it in the live directory, as with Prev0003, the live pair stands
  // and the spare is just cleared.
  struct Case {
    const char* name;
    // Path and content of each file to create. A note's first line names the sibling directory
    // holding the previous pair, and a second line may say "write" or "removal". In the staged
    // case the note names the directory it lies in, because after the swap that name holds the
    // previous pair.
    std::vector<std::pair<std::string, std::string>> files;
    // Expected tree, with directories ending in "/" and files written as "name=text".
    std::vector<std::string> after;
    // Domains whose new pair was taken back. With Prev0001 the key returns to OLD; where the note
    // names a directory that is absent, or no switch directory at all, the new pair simply goes.
    std::vector<std::string> undone;
    // Domains whose removal was carried through. Where the note gives no kind, the live directory
    // tells the cases apart: Prev0001 has a live key and is undone, Prev0007 has none and is
    // completed.
    std::vector<std::string> completed = {};
  } cases[] = {
      {"new pair live, previous beside it",
       {{"shop.test/privkey.pem", "NEW"},
        {"shop.test/.qorin-switch-pending", ".qorin-pair-Prev0001"},
        {".qorin-pair-Prev0001/privkey.pem", "OLD"}},
       {"shop.test/", "shop.test/privkey.pem=OLD"},
       {"shop.test"}},
      {"new pair live where there was none",
       {{"shop.test/privkey.pem", "NEW"},
        {"shop.test/.qorin-switch-pending", ".qorin-pair-Prev0002"}},
       {},
       {"shop.test"}},
      {"done, the previous pair not yet removed",
       {{"shop.test/privkey.pem", "NEW"}, {".qorin-pair-Prev0003/privkey.pem", "OLD"}},
       {"shop.test/", "shop.test/privkey.pem=NEW"},
       {}},
      {"staged, never swapped",
       {{"shop.test/privkey.pem", "OLD"},
        {".qorin-pair-New00004/privkey.pem", "NEW"},
        {".qorin-pair-New00004/.qorin-switch-pending", ".qorin-pair-New00004"}},
       {"shop.test/", "shop.test/privkey.pem=OLD"},
       {}},
      {"a generation's working directory",
       {{".qorin-self-signed-Ab12Cd/privkey.pem", "KEY"}, {"other.test/privkey.pem", "K"}},
       {"other.test/", "other.test/privkey.pem=K"},
       {}},
      {"a note naming no switch directory",
       {{"shop.test/privkey.pem", "NEW"}, {"shop.test/.qorin-switch-pending", "../../etc"}},
       {},
       {"shop.test"}},
      {"a write, noted as one",
       {{"shop.test/privkey.pem", "NEW"},
        {"shop.test/.qorin-switch-pending", ".qorin-pair-Prev0005\nwrite\n"},
        {".qorin-pair-Prev0005/privkey.pem", "OLD"}},
       {"shop.test/", "shop.test/privkey.pem=OLD"},
       {"shop.test"}},
      // A removed key never comes back: the removal is finished instead.
      {"a removal swapped in, noted as one",
       {{"shop.test/notes.txt", "mine"},
        {"shop.test/.qorin-switch-pending", ".qorin-pair-Prev0006\nremoval\n"},
        {".qorin-pair-Prev0006/privkey.pem", "OLD"},
        {".qorin-pair-Prev0006/fullchain.pem", "OLD"},
        {".qorin-pair-Prev0006/notes.txt", "mine"}},
       {"shop.test/", "shop.test/notes.txt=mine"},
       {},
       {"shop.test"}},
      {"a removal noted by an older agent, which did not say",
       {{"shop.test/.qorin-switch-pending", ".qorin-pair-Prev0007"},
        {".qorin-pair-Prev0007/privkey.pem", "OLD"},
        {".qorin-pair-Prev0007/self-signed.marker", "m"}},
       {},
       {},
       {"shop.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    for (const auto& [name, text] : c.files) {
      std::filesystem::create_directories((dir_ / name).parent_path());
      write(name, text);
    }
    // Added to every case but listed in no expected tree, so recovery must also clear away empty
    // domain directories.
    std::filesystem::create_directory(dir_ / "empty.test");
    const MaterialRecovery recovered = recover_material_switches(dir_);
    EXPECT_EQ(recovered.undone, c.undone);
    EXPECT_EQ(recovered.completed, c.completed);
    EXPECT_EQ(recovered.failed, std::vector<std::string>{});
    std::vector<std::string> after;
    for (const std::string& name : tree()) {
      after.push_back(name.back() == '/' ? name : name + "=" + read(dir_ / name));
    }
    EXPECT_EQ(after, c.after);
  }
  // A root that does not exist is left alone.
  EXPECT_EQ(recover_material_switches(dir_ / "none").undone, std::vector<std::string>{});
}

// Material whose domain has no vhost is what a deletion cut short before its
// purge leaves: it goes, files the agent did not write stay, and a domain
// with a vhost keeps its pair. Without the vhost directory nothing goes.
TEST_F(MaterialSwitch, MaterialOfADomainWithoutAVhostIsRemoved) {
  const auto certs = dir_ / "certs";
  const auto vhosts = dir_ / "vhosts";
  for (const char* d : {"certs/kept.test", "certs/gone.test", "certs/gone-notes.test", "vhosts"}) {
    std::filesystem::create_directories(dir_ / d);
  }
  // A domain counts as having a vhost when a file with its name plus ".conf" exists, which here
  // holds for kept.test only.
  write("vhosts/kept.test.conf", "server {}");
  write("certs/kept.test/privkey.pem", "K");
  write("certs/gone.test/privkey.pem", "K");
  write("certs/gone.test/fullchain.pem", "C");
  write("certs/gone.test/self-signed.marker", "m");
  write("certs/gone-notes.test/fullchain.pem", "C");
  write("certs/gone-notes.test/notes.txt", "mine");

  // A missing vhost directory must not be read as "no domain has a vhost", or every pair would be
  // deleted.
  EXPECT_EQ(remove_orphaned_material(certs, dir_ / "no-vhosts"), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(certs / "gone.test/privkey.pem"));

  auto removed = remove_orphaned_material(certs, vhosts);
  std::sort(removed.begin(), removed.end());
  // gone-notes.test is reported although its directory stays, since its certificate was removed.
  // It sorts first because "-" comes before "." in ASCII.
  EXPECT_EQ(removed, (std::vector<std::string>{"gone-notes.test", "gone.test"}));
  std::vector<std::string> left;
  for (const std::string& name : tree()) {
    // A starts-with test: it keeps "certs/" and what lies below it, and drops the vhost entries.
    if (name.rfind("certs/", 0) == 0) left.push_back(name);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"certs/", "certs/gone-notes.test/",
                                            "certs/gone-notes.test/notes.txt", "certs/kept.test/",
                                            "certs/kept.test/privkey.pem"}));
}

// A placeholder's marker goes in with its pair, and out with the next pair
// that is not one.
TEST_F(MaterialSwitch, APlaceholderCarriesItsMarkerInTheSameSwitch) {
  ASSERT_TRUE(switch_material(host_, paths_, a_, kTrue, kTrue, /*placeholder=*/true));
  EXPECT_EQ(read(dir_ / "shop.test/self-signed.marker"), std::string(kSelfSignedMarkerText));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "shop.test/self-signed.marker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // put passes no placeholder argument, so this pair counts as a real one and the marker must be
  // gone from the tree.
  ASSERT_TRUE(put(b_));
  EXPECT_EQ(tree(), (std::vector<std::string>{"shop.test/", "shop.test/fullchain.pem",
                                              "shop.test/privkey.pem"}));
}

}  // namespace
}  // namespace qorin::ops::ssl

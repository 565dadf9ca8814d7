// The readers of small /proc files and of the Unix socket table: parsers
// against the kernel's forms, and the readers against this process.
#include "core/proc/process_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "core/proc/unix_sockets.hpp"

namespace qorin::core::proc {
namespace {

TEST(ParseStat, FindsStateAndParentAfterTheLastParenthesis) {
  struct Case {
    const char* text;
    std::optional<char> state;
    pid_t parent;
  };
  // In the second row the command name is "a) R 1 (b) S 9 x", so a cut at its first parenthesis
  // would give state R and parent 1 instead of Z and 300. The last two rows, with no closing
  // parenthesis or no parent, must give nothing.
  const Case cases[] = {
      {"42 (nginx) S 7 42 42 0 -1", 'S', 7},
      {"42 (a) R 1 (b) S 9 x) Z 300 1 1", 'Z', 300},
      {"42 (two words) D 12345\n", 'D', 12345},
      {"42 (cut", std::nullopt, 0},
      {"42 (x) S", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto fields = parse_stat(c.text);
    ASSERT_EQ(fields.has_value(), c.state.has_value());
    // The assertion above makes both optionals agree, so past this line c.state holds a value too.
    if (!fields) continue;
    EXPECT_EQ(fields->state, *c.state);
    EXPECT_EQ(fields->parent, c.parent);
  }
  // A line feed after the digits is accepted; "1" gives nothing although it is all digits.
  EXPECT_EQ(parse_pid("1234\n"), 1234);
  EXPECT_EQ(parse_pid("1"), std::nullopt);
  EXPECT_EQ(parse_pid("12a"), std::nullopt);
  EXPECT_EQ(parse_pid(""), std::nullopt);
}

TEST(ProcessFiles, ReadsAChildsParentTitleAndPlaceInTheChildrenList) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Everything is read while the child is paused and checked only after it is reaped, so a failed
  // assertion leaves no child behind.
  const auto stat = read_stat(child);
  const auto children = read_children(::getpid());
  const auto own_title = read_title(::getpid());
  const auto cut = read_title(::getpid(), 3);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent, ::getpid());
  ASSERT_TRUE(children);
  EXPECT_TRUE(children->contains(child));
  ASSERT_TRUE(own_title);
  EXPECT_NE(own_title->find("core_unit_test"), std::string::npos) << *own_title;
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 3u);
  // A killed child keeps its stat as a zombie until waitpid, so this holds only after the wait.
  EXPECT_FALSE(read_stat(child)) << "a reaped child has no stat";
}

TEST(UnixSockets, FindsTheInodeOfAnAbstractName) {
  const std::string name = "qorin-proc-test-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed first byte of sun_path makes the name abstract; the table shows that byte as "@".
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length ends with the name, because in an abstract address trailing zeros would count as
  // part of it.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The socket must still be open here, since its row leaves the table on close.
  const auto inodes = unix_socket_inodes("@" + name);
  ::close(fd);
  EXPECT_EQ(inodes, std::set<unsigned long>{static_cast<unsigned long>(st.st_ino)});
  EXPECT_TRUE(unix_socket_inodes("@" + name + "-none").empty());

  // The path is the rest of the line, spaces and all; a prefix is no match.
  const std::string line = "0000: 00000002 00000000 00010000 0001 01 123 @a b";
  EXPECT_EQ(unix_socket_inode_at(line, "@a b"), 123u);
  EXPECT_EQ(unix_socket_inode_at(line, "@a"), std::nullopt);
  // An unbound socket's row ends at the inode, so there is no path to match.
  EXPECT_EQ(unix_socket_inode_at("0000: 00000002 00000000 00010000 0001 01 124", "@a"),
            std::nullopt);
}

}  // namespace
}  // namespace qorin::core::proc

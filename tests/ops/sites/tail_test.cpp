// The log follower on real files, driven by a fake clock: each wait of the
// follower runs the next step of the test's script against the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ops/sites/follow_log.hpp"
#include "templates/support/golden.hpp"

namespace qorin::ops::sites {
namespace {

namespace fs = std::filesystem;
// These tests run the log follower against real files in a temporary directory, with fake time and
// a fake receiver. The fixture hands the same sink and clock to each follower call, so recorded
// lines and counters carry over between runs of one test. A file change takes place either before
// the run or inside a wait, which keeps the order of reads and writes fixed without threads. A run
// stops when the sink stops listening or refuses a line, when the log stays idle, or on an error.
const std::string kName = "example.com.access.log";

class ScriptClock final : public SinkClock {
 public:
  std::vector<std::function<void()>> script;  // one step per poll
  std::size_t polls = 0;
  std::chrono::steady_clock::time_point now() override { return t_; }
  void wait(std::chrono::milliseconds d) override {
    t_ += d;
    // The step runs before the counter moves, so polls is the index of the running step. Once the
    // script is used up, a wait only advances the time.
    if (polls < script.size()) script[polls]();
    ++polls;
  }

 private:
  std::chrono::steady_clock::time_point t_{};
};

struct Line {
  std::string text;
  bool history;
  bool operator==(const Line&) const = default;
};

class RecordingSink final : public LogSink {
 public:
  std::vector<Line> lines;
  std::size_t listen_polls = SIZE_MAX;  // is_listening turns false after this many calls
  std::optional<TailEnd> refuse;
  std::optional<TailEnd> line(const std::string& text, bool history) override {
    // A refused line is not recorded; lines holds only what the sink accepted.
    if (refuse) return refuse;
    lines.push_back({text, history});
    return std::nullopt;
  }
  // The decrement also happens at zero and wraps to SIZE_MAX, so a second run needs listen_polls
  // set again or it would go on listening.
  bool is_listening() override { return listen_polls-- > 0; }
};

class Tail : public ::testing::Test {
 protected:
  void append(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the follower reads again. A missing file is created, even for empty text.
    std::ofstream(path(), std::ios::binary | std::ios::app) << text;
  }
  std::string path() const { return dir_.path() + "/" + kName; }
  SitesResult<TailEnd> run(std::uint32_t history) {
    return follow_log({dir_.path(), kName, history}, sink, clock);
  }
  std::vector<std::string> texts(bool history) const {
    std::vector<std::string> out;
    for (const auto& l : sink.lines) {
      if (l.history == history) out.push_back(l.text);
    }
    return out;
  }
  test::TempDir dir_;
  ScriptClock clock;
  RecordingSink sink;
};

std::string numbered(int from, int to, std::size_t width = 0) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    std::string n = std::to_string(i);
    // Checking the size first keeps the unsigned subtraction from wrapping; width 4 turns 7 into
    // 0007.
    if (n.size() < width) n.insert(0, width - n.size(), '0');
    out += n + "\n";
  }
  return out;
}

TEST_F(Tail, HistoryIsCappedAtAThousandAndZeroGivesNone) {
  append(numbered(1, 1500));
  sink.listen_polls = 0;
  ASSERT_EQ(run(5000).value(), TailEnd::ClientGone);
  auto got = texts(true);
  ASSERT_EQ(got.size(), 1000u);
  // 1500 lines less the newest 1000 leaves 501 as the first one delivered.
  EXPECT_EQ(got.front(), "501");
  EXPECT_EQ(got.back(), "1500");
  sink.lines.clear();
  sink.listen_polls = 0;
  ASSERT_EQ(run(0).value(), TailEnd::ClientGone);
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(Tail, AWindowCutDropsThePartialFirstLine) {
  // 600 lines of 8000 bytes: the 4 MiB window starts inside a line.
  std::string body;
  for (int i = 0; i < 600; ++i) {
    std::string n = std::to_string(i);
    body += n + std::string(7999 - n.size(), 'x') + "\n";
  }
  append(body);
  sink.listen_polls = 0;
  ASSERT_EQ(run(1000).value(), TailEnd::ClientGone);
  auto got = texts(true);
  ASSERT_EQ(got.size(), 524u);
  for (const auto& l : got) ASSERT_EQ(l.size(), 7999u);
  EXPECT_EQ(got.front().substr(0, 3), "76x");
  EXPECT_EQ(got.back().substr(0, 3), "599");
}

TEST_F(Tail, AnUnfinishedLastLineAndItsContinuation) {
  append("a\nb\nhalf");
  clock.script = {[&] { append(" done\n"); }};
  sink.listen_polls = 1;
  ASSERT_EQ(run(10).value(), TailEnd::ClientGone);
  // The unfinished text counts as a history line, and what completes it later arrives as a
  // separate live line instead of being joined to it.
  EXPECT_EQ(sink.lines, (std::vector<Line>{{"a", true}, {"b", true}, {"half", true}, {" done", false}}));
}

TEST_F(Tail, ABurstIsSkippedWithANotice) {
  append("");
  std::string burst;
  for (int i = 0; i < 8192; ++i) {
    std::string n = std::to_string(i);
    burst += n + std::string(127 - n.size(), '.') + "\n";
  }
  clock.script = {[&] { append(burst); }};
  sink.listen_polls = 1;
  ASSERT_EQ(run(0).value(), TailEnd::ClientGone);
  auto got = texts(false);
  ASSERT_EQ(got.size(), 1u + 2047u);
  EXPECT_EQ(got[0], "[qorin] skipped 786560 bytes");
  EXPECT_EQ(got[1].substr(0, 5), "6145.");
  EXPECT_EQ(got.back().substr(0, 5), "8191.");
}

TEST_F(Tail, RotationByTruncationAndByRenameIsFollowed) {
  append("old\n");
  clock.script = {
      [&] { append("a\nb\n"); },
      [&] { fs::resize_file(path(), 0); append("c\n"); },
      [&] {
        fs::rename(path(), path() + ".1");
        append("dddd\neeee\nffff\n");  // larger than the position: only its identity tells
      },
  };
  sink.listen_polls = 3;
  ASSERT_EQ(run(0).value(), TailEnd::ClientGone);
  EXPECT_EQ(texts(false), (std::vector<std::string>{"a", "b", "c", "dddd", "eeee", "ffff"}));
}

TEST_F(Tail, ALinkedLogEndsTheTail) {
  append("x\n");
  const std::string other = dir_.path() + "/other.log";
  std::ofstream(other) << "secret\n";
  ASSERT_EQ(::link(other.c_str(), (dir_.path() + "/second").c_str()), 0);
  for (int kind = 0; kind < 2; ++kind) {
    // Removes the symlink of the first round, not its target, so the second round can put a hard
    // link in its place.
    fs::remove(path());
    if (kind == 0) {
      fs::create_symlink(other, path());
    } else {
      ASSERT_EQ(::link(other.c_str(), path().c_str()), 0);
    }
    auto end = run(10);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "could not read the site log at example.com.access.log");
    EXPECT_TRUE(sink.lines.empty());
  }
}

TEST_F(Tail, AForeignOrMissingDirectoryEndsTheTail) {
  auto end = follow_log({dir_.path() + "/none", kName, 0}, sink, clock);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "could not read the site log at " + dir_.path() + "/none");
}

TEST_F(Tail, SilenceAndAnUnendingLineEndIdle) {
  // A log that does not exist yet is waited for.
  ASSERT_EQ(run(10).value(), TailEnd::Idle);
  EXPECT_EQ(clock.polls, 600u);
  append("start");
  clock.polls = 0;
  // More steps than the 600 expected polls, so the file grows during the whole run. Bytes without
  // a newline must not put off the idle end.
  clock.script.assign(700, [&] { append("x"); });
  ASSERT_EQ(run(0).value(), TailEnd::Idle);
  EXPECT_EQ(clock.polls, 600u);
}

TEST_F(Tail, ASinkThatStopsEndsTheTail) {
  append("a\n");
  sink.refuse = TailEnd::ClientStalled;
  ASSERT_EQ(run(10).value(), TailEnd::ClientStalled);
}

}  // namespace
}  // namespace qorin::ops::sites

/*
 * Feeds the monitor's text readers small tables, captured kernel files and oversized texts, and
 * compares what they parse. The readers take a whole text and return plain values, so the tests
 * need no host. This binary's operator new and delete are replaced to count heap bytes in two
 * shared counters. Only the huge-text test looks at them: it takes a baseline before each reader
 * runs and the peak afterwards. The numbers expected of captured files belong to those exact
 * files.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "ops/monitor/model/cpu_times.hpp"
#include "ops/monitor/model/load_average.hpp"
#include "ops/monitor/model/memory_usage.hpp"
#include "ops/monitor/model/network_counters.hpp"
#include "ops/monitor/model/primary_interface.hpp"
#include "ops/monitor/model/machine_identity.hpp"
#include "ops/monitor/model/sftp_jail_status.hpp"
#include "ops/monitor/model/text.hpp"
#include "ops/monitor/model/unit_report.hpp"
#include "ops/accounts/quota_enforceability.hpp"
#include "test_data.hpp"

// Live heap bytes of this test binary and their peak since the last start(),
// so that a test can tell what a reader holds at most while it runs.
namespace allocation {
// Blocks count with their usable size, which malloc may round up, so the figure is bytes held and
// not bytes asked for.
std::atomic<std::size_t> live{0};
// Only start() lowers this; operator new can only raise it.
std::atomic<std::size_t> high{0};
// Drops the old peak to the present level and returns that level, so peak() less the result is the
// most that the code in between held at once on top of what was there.
std::size_t start() {
  high = live.load();
  return live.load();
}
std::size_t peak() { return high.load(); }
}  // namespace allocation

// A request for 0 bytes becomes 1, since malloc(0) may return null and new must not. The default
// array forms of new forward here, so they are counted as well.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // The usable size can be asked for again in operator delete, so both sides add and remove the
  // same amount without storing it.
  std::size_t now = allocation::live += malloc_usable_size(p);
  std::size_t seen = allocation::high.load();
  // A failed exchange reloads seen, so the loop ends once the peak is at least now, whether this
  // thread or another raised it.
  while (now > seen && !allocation::high.compare_exchange_weak(seen, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  // Deleting null is allowed and must do nothing; there is no block to measure.
  if (p == nullptr) return;
  // The size has to be taken before free, after which p may no longer be inspected.
  allocation::live -= malloc_usable_size(p);
  std::free(p);
}
// Forwards so that sized deletes are counted too. The size is ignored because new added usable
// bytes, which can be more than were asked for.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace qorin::ops::monitor {
namespace {

using testing::captured;

TEST(TextTools, Lines) {
  struct Case {
    std::string text;
    std::vector<std::string_view> want;
  };
  // A line feed ends a line and does not open another: "a\n" is one line, "\n\n" is two empty
  // ones, and the empty text has none.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r", {"a\r"}},  // a carriage return goes only with a line feed
      {"\r\n\r\nx\n", {"", "", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string_view> got;
    for (auto line : text::lines(c.text)) got.push_back(line);
    EXPECT_EQ(got, c.want);
  }
}

TEST(TextTools, WordsStopAtTheirLimit) {
  using W = std::vector<std::string_view>;
  EXPECT_EQ(text::words("  a b\tc  "), (W{"a", "b", "c"}));
  EXPECT_EQ(text::words("  a b\tc  ", 2), (W{"a", "b"}));
  EXPECT_EQ(text::words("a b", 2), (W{"a", "b"}));
  EXPECT_EQ(text::words("a", 0), W{});
  // The bytes are U+3000 and U+00A0, so blanks beyond ASCII part words too. The literal is split
  // before b because the hex escape would swallow it as one more digit.
  EXPECT_EQ(text::words("a\xE3\x80\x80" "b\xC2\xA0", 5), (W{"a", "b"}));
}

// Texts far larger than any real host's, of the shapes that cost a naive
// reader the most: a million empty lines, or one line of a quarter million
// words. Each reader answers as the rules say, and none holds a list per
// line or per word meanwhile: what it allocates stays far below the text.
TEST(TextTools, HugeShapelessTextsAreReadInPlace) {
  // 2^20 empty lines here and 2^18 words of two bytes below, which makes one_line 512 KiB long.
  const std::string newlines(1u << 20, '\n');
  std::string one_line;
  for (int i = 0; i < (1 << 18); ++i) one_line += "7 ";
  // The wanted line comes last, so the reader has to pass the million empty ones before it meets
  // the key.
  const std::string meminfo = newlines + "MemTotal: 5 kB\n";
  // Only the first eight numbers count: six sevens are busy, 42, and two are idle, 14.
  const std::string cpu = "cpu " + one_line;
  const std::string netdev = "eth0: " + one_line;
  // The first line of a route table is skipped as its header, and an empty one serves for that
  // here. The first 7 of one_line lands in the metric field.
  const std::string routes = newlines + "eth0 00000000 0 3 0 0 " + one_line;
  const std::string mounts = newlines + "d /home x " + one_line;
  const std::string sshd = std::string(SftpJailStatus::kBeginMarker) + newlines + one_line +
                           "\nMatch Group g\n" + std::string(SftpJailStatus::kEndMarker);
  // The value ends in a blank that parsing trims, hence an expected length one less than that of
  // one_line.
  const std::string unit = newlines + "SubState=" + one_line + "\n";

  struct Case {
    const char* name;
    std::function<void()> read;
  };
  const Case cases[] = {
      {"cpu, empty lines", [&] { EXPECT_EQ(CpuTimes::parse(newlines), std::nullopt); }},
      {"cpu, long line", [&] { EXPECT_EQ(CpuTimes::parse(cpu), (CpuTimes{42, 14})); }},
      {"meminfo", [&] { EXPECT_EQ(memory_usage::field(meminfo, "MemTotal:"), 5u); }},
      {"net/dev, empty lines", [&] { EXPECT_EQ(NetworkCounters::parse(newlines), std::nullopt); }},
      {"net/dev, long line", [&] { EXPECT_EQ(NetworkCounters::parse(netdev), (NetworkCounters{7, 7})); }},
      {"loadavg", [&] { EXPECT_EQ(LoadAverage::parse(one_line), (LoadAverage{7, 7, 7})); }},
      {"routes", [&] { EXPECT_EQ(PrimaryInterface::from_ipv4_routes(routes).value, "eth0"); }},
      {"mounts",
       [&] {
         EXPECT_EQ(qorin::ops::accounts::classify(mounts, newlines, "/home"),
                   qorin::ops::accounts::QuotaEnforceability::NotConfigured);
       }},
      {"sshd_config", [&] { EXPECT_EQ(SftpJailStatus::evaluate(sshd, "g").missing().size(), 4u); }},
      {"unit report", [&] { EXPECT_EQ(UnitReport::parse(unit).sub_state.size(), one_line.size() - 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken with the inputs already built, so they do not count. The limit is 524288 + 65536
    // bytes; a list of 16-byte views would need 4 MiB for the words or 16 MiB for the empty lines
    // and so break it.
    const auto before = allocation::start();
    c.read();
    // The unit report keeps one value as long as the line; nothing else.
    EXPECT_LT(allocation::peak() - before, one_line.size() + (64u << 10));
  }
}

TEST(CpuTimes, CapturedHosts) {
  struct Case {
    const char* file;
    std::uint64_t busy, idle;
  };
  const Case cases[] = {
      {"stat-1cpu.txt", 5162, 22631853},
      {"stat-8cpu.txt", 23863, 416904},
      {"stat-64cpu.txt", 182824357936ull, 67408617394ull},
      {"stat-old-8col.txt", 227389, 843243272},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto t = CpuTimes::parse(captured(c.file));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->busy, c.busy);
    EXPECT_EQ(t->idle, c.idle);
  }
}

TEST(CpuTimes, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<CpuTimes> want;
  };
  // Busy adds fields 1, 2, 3, 6, 7 and 8, idle adds 4 and 5, so the numbers 1 to 8 give 27 and 9.
  // In the saturating case total and idle both stop at UINT64_MAX, and the expected busy of 0 is
  // their difference, not the saturated sum of the busy fields.
  const Case cases[] = {
      {"per-CPU lines never stand for the total", "cpu0 1 2 3 4 5 6 7 8\ncpu1 1 1 1 1 1 1 1 1\n",
       std::nullopt},
      {"aggregate after per-CPU lines", "cpu0 9 9 9 9 9 9 9 9\ncpu 1 2 3 4 5 6 7 8\n",
       CpuTimes{1 + 2 + 3 + 6 + 7 + 8, 9}},
      {"seven numbers", "cpu  1 2 3 4 5 6 7\n", std::nullopt},
      {"non-numeric among the first eight", "cpu  1 2 3 x 5 6 7 8\n", std::nullopt},
      {"negative number", "cpu  1 2 -3 4 5 6 7 8\n", std::nullopt},
      {"overflowing number", "cpu  18446744073709551616 2 3 4 5 6 7 8\n", std::nullopt},
      {"garbage after the eighth is ignored", "cpu  1 1 1 1 1 1 1 1 junk\n", CpuTimes{6, 2}},
      {"plus sign is read", "cpu +1 0 0 0 0 0 0 0\n", CpuTimes{1, 0}},
      {"only the first aggregate line counts", "cpu 1 1 1 1 1 1 1 1\ncpu 9 9 9 9 9 9 9 9\n",
       CpuTimes{6, 2}},
      {"first aggregate line broken", "cpu 1 1\ncpu 9 9 9 9 9 9 9 9\n", std::nullopt},
      {"sums saturate", "cpu 18446744073709551615 1 0 18446744073709551615 1 0 0 0\n",
       CpuTimes{0, UINT64_MAX}},
      {"truncated file", "cpu  13456 0 98", std::nullopt},
      {"empty", "", std::nullopt},
      {"binary garbage", std::string("\x00\xff\x01cpu", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CpuTimes::parse(c.text), c.want);
  }
}

TEST(MemoryUsage, Fields) {
  auto debian = captured("meminfo-debian12.txt");
  // The value is the raw number in kB; the factor 1024 shows up only in the results of
  // get_host_metrics.
  EXPECT_EQ(memory_usage::field(debian, "MemTotal:"), 24682156u);
  EXPECT_EQ(memory_usage::field(debian, "MemAvailable:"), 24298796u);
  auto old = captured("meminfo-no-available.txt");
  EXPECT_EQ(memory_usage::field(old, "MemTotal:"), 2061392u);
  EXPECT_EQ(memory_usage::field(old, "MemAvailable:"), std::nullopt);

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> want;
  };
  // The key has to be the whole first word of the line, and the first line that has it settles the
  // result, so a broken entry is not made good by a later one.
  const Case cases[] = {
      {"key needs its colon", "MemTotal 5 kB\n", std::nullopt},
      {"prefix of a longer key does not match", "MemTotalX: 5 kB\n", std::nullopt},
      {"first matching line decides even when broken", "MemTotal: x kB\nMemTotal: 7 kB\n",
       std::nullopt},
      {"missing number", "MemTotal:\n", std::nullopt},
      {"unit is not needed", "MemTotal: 9\n", 9u},
      {"plus sign", "MemTotal: +9 kB\n", 9u},
      {"minus sign", "MemTotal: -9 kB\n", std::nullopt},
      {"overflow", "MemTotal: 99999999999999999999 kB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_usage::field(c.text, "MemTotal:"), c.want);
  }
}

TEST(LoadAverage, Table) {
  struct Case {
    std::string text;
    std::optional<LoadAverage> want;
  };
  // Three numbers are needed and three are enough, as the second case shows. A decimal comma is
  // not read as far as the 0: the whole text fails.
  const Case cases[] = {
      {"0.73 0.53 0.22 1/178 15849\n", LoadAverage{0.73, 0.53, 0.22}},
      {"12.00 8.50 3.25", LoadAverage{12.0, 8.5, 3.25}},
      {"0.73 0.53\n", std::nullopt},
      {"0.73 abc 0.22 1/178 1\n", std::nullopt},
      {"0.73 0.53 0,22 1/178 1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LoadAverage::parse(c.text), c.want);
  }
}

TEST(NetworkCounters, CapturedHosts) {
  auto small = NetworkCounters::parse(captured("netdev-small.txt"));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, (NetworkCounters{30208852, 71726}));

  // Many interfaces, counters near the top of the range: the sums saturate.
  auto many = NetworkCounters::parse(captured("netdev-many.txt"));
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(*many, (NetworkCounters{UINT64_MAX, UINT64_MAX}));
}

TEST(NetworkCounters, Table) {
  const std::string head =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<NetworkCounters> want;
  };
  // Received bytes are the first number after the colon, transmitted bytes the ninth; eth2 counts
  // with only ten numbers. lo adds nothing to the sums but shows that the table was readable, so
  // lo alone gives zeros, while a text with no usable line gives no value.
  const Case cases[] = {
      {"headers only", head, std::nullopt},
      {"empty", "", std::nullopt},
      {"only lo", head + "    lo: 5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n", NetworkCounters{0, 0}},
      {"bridges and tunnels count",
       head + "br0: 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\ntun0: 1 1 0 0 0 0 0 0 2 1 0 0 0 0 0 0\n",
       NetworkCounters{11, 22}},
      {"counters glued to the colon", head + "eth0:100 1 0 0 0 0 0 0 200 1 0 0 0 0 0 0\n",
       NetworkCounters{100, 200}},
      {"malformed line is skipped, good one kept",
       head + "eth0: 1 2 3\neth1: x 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\neth2: 3 1 0 0 0 0 0 0 4 1\n",
       NetworkCounters{3, 4}},
      {"name with a blank inside is skipped", head + "et h0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n",
       std::nullopt},
      {"empty name is skipped", head + ": 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n", std::nullopt},
      {"lo is matched exactly", head + "lo0: 1 1 0 0 0 0 0 0 2 1 0 0 0 0 0 0\n",
       NetworkCounters{1, 2}},
      {"truncated mid-line", head + "eth0: 30208852    1167    0    0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetworkCounters::parse(c.text), c.want);
  }
}

TEST(UnitReport, Parse) {
  // Blanks around key and value are trimmed and case matters in keys, so loadstate leaves
  // LoadState as it was. A repeated key keeps its last value, which is why SubState ends as dead2.
  auto r = UnitReport::parse(
      "Id=ssh.service\nLoadState=loaded\n  ActiveState =  inactive  \r\nSubState=dead\n"
      "garbage line\nTriggeredBy=ssh.socket  timers.target\nSubState=dead2\nloadstate=x\n");
  EXPECT_EQ(r.load_state, "loaded");
  EXPECT_EQ(r.active_state, "inactive");
  EXPECT_EQ(r.sub_state, "dead2");
  // Blanks inside the value stay as they are; splitting it into units is left to
  // triggering_sockets.
  EXPECT_EQ(r.triggered_by, "ssh.socket  timers.target");
  EXPECT_EQ(UnitReport::parse(""), UnitReport{});
  // The value is everything after the first "=".
  EXPECT_EQ(UnitReport::parse("SubState=a=b\n").sub_state, "a=b");
}

TEST(UnitReport, TriggeringSockets) {
  UnitReport r;
  // Only the ending counts, so a bare .socket passes while b.socketx and a.timer do not. The order
  // of the list is kept.
  r.triggered_by = "a.timer ssh.socket .socket b.socketx c.socket";
  auto s = r.triggering_sockets();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "ssh.socket");
  EXPECT_EQ(s[1], ".socket");
  EXPECT_EQ(s[2], "c.socket");
}

TEST(PrimaryInterface, Table) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  // Among routes to 00000000 the smallest metric, the seventh field, wins, and the earlier line on
  // a tie. An unreadable metric ranks behind even 4294967294 but still takes part, so it wins when
  // alone. The first line is passed over unread, so a table without its header loses a route.
  const Case cases[] = {
      {"captured host", captured("route-one-default.txt"), "eth0"},
      {"lowest metric wins",
       head + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
              "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "wlan0"},
      {"earlier line wins a tie",
       head + "eth0\t00000000\t0\t3\t0\t0\t7\t0\t0\t0\t0\neth1\t00000000\t0\t3\t0\t0\t7\t0\t0\t0\t0\n",
       "eth0"},
      {"unreadable metric loses",
       head + "eth0\t00000000\t0\t3\t0\t0\tbad\t0\t0\t0\t0\neth1\t00000000\t0\t3\t0\t0\t4294967294\t0\n",
       "eth1"},
      {"unreadable metric alone still counts", head + "eth0\t00000000\t0\t3\t0\t0\t-1\t0\n", "eth0"},
      {"non-default routes are ignored", head + "eth0\t000200C0\t0\t1\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       std::nullopt},
      {"header only", head, std::nullopt},
      {"empty", "", std::nullopt},
      {"a default route in the header line is not read",
       "eth9\t00000000\t0\t3\t0\t0\t0\t0\n", std::nullopt},
      {"too few fields", head + "eth0\t00000000\t0\t3\t0\t0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrimaryInterface::from_ipv4_routes(c.text).value, c.want);
  }
}

TEST(MachineIdentity, FromRaw) {
  EXPECT_EQ(MachineIdentity::from_raw(std::nullopt).value, std::nullopt);
  // A blank id counts as no id, so callers have one absent state to handle. Otherwise the text is
  // trimmed and kept without a check of its length, as the 14 digits below show.
  EXPECT_EQ(MachineIdentity::from_raw(std::string(" \n\t")).value, std::nullopt);
  EXPECT_EQ(MachineIdentity::from_raw(std::string("")).value, std::nullopt);
  EXPECT_EQ(MachineIdentity::from_raw(std::string("4c4c4544003510\n")).value, "4c4c4544003510");
}

}  // namespace
}  // namespace qorin::ops::monitor

// Feeds random and mutated byte strings to every parser. Two properties:
// no parser crashes or throws, and every accepted value re-parses to itself
// and satisfies its grammar, checked here independently of the parsers
// (regular expressions, inet_pton/inet_ntop, a separate UTF-8 check).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/validation/validation.hpp"

namespace qorin::core::validation {
namespace {

// Inputs generated for each fuzz call. It also sets how many must be accepted: 4000 / 100 = 40.
constexpr int kRounds = 4000;

// ---- inputs ----

class Inputs {
 public:
  // There must be at least one seed, since next picks an index into this list.
  explicit Inputs(std::vector<std::string> seeds) : seeds_(std::move(seeds)) {}

  // Two calls in six return noise, short or longer, and the other four alter a valid-looking seed.
  // Noise alone would seldom get past the first check of a parser.
  std::string next() {
    switch (pick(6)) {
      case 0: return random_bytes(pick(12));
      case 1: return random_bytes(pick(80));
      default: return mutate(seeds_[pick(seeds_.size())]);
    }
  }

  // Returns 0 to n - 1, each equally likely. n must be at least 1: for 0 the upper bound would
  // wrap round to the largest std::size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  // Bytes that sit on the edges of the grammars: separators, digits around
  // the bounds, quotes, white space, controls, and UTF-8 pieces (whole,
  // cut short, overlong).
  std::string piece() {
    // Built once and shared by all generators. The zero byte needs the counted constructor, since
    // a literal would give an empty string.
    static const std::vector<std::string> kPieces = {
        "a", "z", "A", "Z", "0", "1", "9", "5", "6", "3", "f", "F", "g", "_", "-", ".", "..",
        "/", ":", "::", "[", "]", "%", "*", ",", "+", "@", "'", "\"", "\\", ";", "{", "}", "#",
        "$", " ", "\t", "\n", "\r", std::string(1, '\0'), "\x7f", "\xc2\x85", "\xc2\xa0",
        "\xc3\xa4", "\xe2\x80\x8b", "\xe3\x80\x80", "\xd0\xb5", "\xff", "\x80", "\xc0\xaf",
        "\xe2\x82", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "255", "256", "60", "65535", "65536",
        "127", "10", "172", "192", "168", "ffff", "SHELL", "shop", "00", "05", "999", "1000"};
    return kPieces[pick(kPieces.size())];
  }

  // Here n is a minimum. Pieces are added whole, and the longest has five bytes, so the result can
  // be up to n + 4 bytes long. With n = 0 the result is the empty string, which the parsers must
  // handle too.
  std::string random_bytes(std::size_t n) {
    std::string s;
    while (s.size() < n) {
      // About a third of the additions are a single arbitrary byte; the others are pieces.
      if (pick(3) == 0) {
        s += static_cast<char>(pick(256));
      } else {
        s += piece();
      }
    }
    return s;
  }

  // Applies one to three small edits to its own copy, so the seed stays intact for later rounds.
  std::string mutate(std::string s) {
    const std::size_t edits = 1 + pick(3);
    for (std::size_t e = 0; e < edits; ++e) {
      // The position may equal the size, which lets an insertion append. The edits that touch an
      // existing byte check for that case first.
      const std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
      switch (pick(6)) {
        case 0: s.insert(at, piece()); break;
        case 1:
          // erase stops at the end of the string, so a count that runs past it does no harm.
          if (at < s.size()) s.erase(at, 1 + pick(3));
          break;
        case 2:
          if (at < s.size()) s[at] = static_cast<char>(pick(256));
          break;
        case 3:
          // Takes just the first byte of a piece, so a multi-byte character can leave a lone lead
          // byte behind.
          if (at < s.size()) s[at] = piece()[0];
          break;
        case 4: s += s.substr(0, pick(s.size() + 1)); break;  // repeat a head
        default: s = s.substr(0, at); break;
      }
    }
    return s;
  }

  std::vector<std::string> seeds_;
  // The fixed seed makes every generator start from the same state, so a failure comes back on the
  // next run with the same standard library, whichever tests run before it.
  std::mt19937_64 rng_{0x51d0c0ffee};
};

// Bumped by the bodies below for every accepted input, so that a generator
// that never reaches the accepting side of a grammar is noticed.
int accepted_count = 0;

// Runs `body` on every generated input, and on a few megabyte-long ones.
void fuzz(const std::vector<std::string>& seeds, const std::function<void(const std::string&)>& body) {
  Inputs in(seeds);
  // Reset here so that the floor at the end applies to this call alone.
  accepted_count = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto input = in.next();
    // A throw is recorded as a failure and the loop goes on, so one bad input does not hide later
    // ones.
    try {
      body(input);
    } catch (...) {
      ADD_FAILURE() << "threw on input of " << input.size() << " bytes";
    }
  }
  // Each is over three million bytes, far beyond the length limits. The last one starts with a
  // valid seed, so a parser gets past the opening characters before it meets the long tail.
  for (const auto& big : {std::string(3 << 20, 'a'), std::string(3 << 20, '1'),
                          std::string(3 << 20, '\xff'), seeds[0] + std::string(3 << 20, '/')}) {
    try {
      body(big);
    } catch (...) {
      ADD_FAILURE() << "threw on a megabyte input";
    }
  }
  // One input can count more than once when a body tries several parsers. Without this floor, a
  // parser that refused everything would pass, since the checks run on accepted values.
  EXPECT_GE(accepted_count, kRounds / 100) << "too few accepted inputs for seeds like " << seeds[0];
}

// ---- independent grammar checks ----

bool matches(const std::string& s, const std::string& pattern) {
  // regex_match has to cover the whole string, so the patterns need no anchors.
  return std::regex_match(s, std::regex(pattern));
}

// Well-formed UTF-8 by the byte ranges of RFC 3629, table 3-7 style.
bool utf8_ok(const std::string& s) {
  // Plain char may be signed, which would turn bytes from 0x80 up into negative numbers and break
  // the range tests.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    std::size_t len;
    bool ok;
    if (b <= 0x7F) {
      len = 1, ok = true;
    } else if (in(b, 0xC2, 0xDF)) {
      // The length test stands first in each of these conditions, so a character cut short at the
      // end is refused before a byte past the end is read.
      len = 2, ok = i + 1 < n && in(p[i + 1], 0x80, 0xBF);
    } else if (b == 0xE0) {
      // After E0 the second byte starts at A0; a lower one would be an overlong form, as in E0 80
      // AF for '/'.
      len = 3, ok = i + 2 < n && in(p[i + 1], 0xA0, 0xBF) && in(p[i + 2], 0x80, 0xBF);
    } else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) {
      len = 3, ok = i + 2 < n && in(p[i + 1], 0x80, 0xBF) && in(p[i + 2], 0x80, 0xBF);
    } else if (b == 0xED) {
      // After ED the second byte stops at 9F, because ED A0 80 would be U+D800, the first
      // surrogate.
      len = 3, ok = i + 2 < n && in(p[i + 1], 0x80, 0x9F) && in(p[i + 2], 0x80, 0xBF);
    } else if (b == 0xF0) {
      // After F0 the second byte starts at 90; lower values would spell a character that fits in
      // three bytes.
      len = 4, ok = i + 3 < n && in(p[i + 1], 0x90, 0xBF) && in(p[i + 2], 0x80, 0xBF) &&
                    in(p[i + 3], 0x80, 0xBF);
    } else if (in(b, 0xF1, 0xF3)) {
      len = 4, ok = i + 3 < n && in(p[i + 1], 0x80, 0xBF) && in(p[i + 2], 0x80, 0xBF) &&
                    in(p[i + 3], 0x80, 0xBF);
    } else if (b == 0xF4) {
      // After F4 the second byte stops at 8F, because F4 90 80 80 would be U+110000, above the
      // last code point.
      len = 4, ok = i + 3 < n && in(p[i + 1], 0x80, 0x8F) && in(p[i + 2], 0x80, 0xBF) &&
                    in(p[i + 3], 0x80, 0xBF);
    } else {
      // Reached for 80 to C1 and F5 to FF, none of which can begin a character.
      return false;
    }
    if (!ok) return false;
    i += len;
  }
  return true;
}

// No C0 or C1 control and no DEL, on the encoded bytes (C1 is C2 80..9F).
bool no_controls(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // The no-break space, C2 A0, lies just past this range and is not a control. The test expects
    // valid UTF-8, so callers run utf8_ok before it.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// Tells whether the text begins or, with front false, ends with a white space character. Comparing
// encoded bytes is enough in valid UTF-8, where a lead byte cannot occur inside another character.
bool white_at(const std::string& s, bool front) {
  static const std::vector<std::string> kWhite = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
      "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
      "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  for (const auto& w : kWhite) {
    // The size test also keeps the subtraction for the end position from wrapping below zero.
    if (s.size() >= w.size() &&
        (front ? s.compare(0, w.size(), w) == 0 : s.compare(s.size() - w.size(), w.size(), w) == 0)) {
      return true;
    }
  }
  return false;
}

// An address in network byte order. IPv4 fills just the first four bytes, and v6 has a meaning
// only after pton has returned true.
struct Ip {
  bool v6;
  std::array<unsigned char, 16> b{};
};

bool pton(const std::string& s, Ip& out) {
  // inet_pton reads up to the first zero byte, so without this test an address followed by a zero
  // byte and other text would pass.
  if (s.find('\0') != std::string::npos) return false;
  if (inet_pton(AF_INET, s.c_str(), out.b.data()) == 1) {
    out.v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.b.data()) == 1) {
    out.v6 = true;
    return true;
  }
  return false;
}

// Writes the address in its standard short form. Reading a text with pton and comparing this
// result with it shows whether the text was already spelled that way. The buffer size is the IPv6
// one, which is enough for both families.
std::string ntop(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.b.data(), buf, sizeof buf);
  return buf;
}

bool embeds_v4(const Ip& ip) {
  if (!ip.v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip.b[i] != 0) return false;
  }
  if (!((ip.b[10] == 0 && ip.b[11] == 0) || (ip.b[10] == 0xff && ip.b[11] == 0xff))) return false;
  // :: and ::1 have the same leading zeros but are addresses in their own right, so they do not
  // count as embedded.
  const bool tiny = ip.b[10] == 0 && ip.b[12] == 0 && ip.b[13] == 0 && ip.b[14] == 0 && ip.b[15] <= 1;
  return !tiny;
}

// ---- the properties ----

TEST(Randomized, AccountAndDerivedNames) {
  fuzz({"shop", "shop_eu", "a99", std::string(30, 'a')}, [](const std::string& s) {
    auto r = AccountName::parse(s);
    if (!r) return;
    ++accepted_count;
    EXPECT_TRUE(matches(s, "[a-z][a-z0-9_]{2,29}")) << s;
    EXPECT_EQ(AccountName::parse(r->as_str()).value(), *r);
  });
  // One account name begins with the other plus an underscore, the pair most likely to be mixed
  // up. `shop_eu_blog` must decode for shop_eu alone.
  const auto shop = AccountName::parse("shop").value();
  const auto shop_eu = AccountName::parse("shop_eu").value();
  fuzz({"blog", "shop_blog", "shop_eu_blog", "x1"}, [&](const std::string& s) {
    for (const auto* acc : {&shop, &shop_eu}) {
      if (auto n = DatabaseName::for_account(*acc, s)) {
        ++accepted_count;
        // The suffix holds no underscore, and this is what lets the decode below find the same
        // split again.
        EXPECT_TRUE(matches(s, "[a-z0-9]+")) << s;
        EXPECT_EQ(n->as_str(), acc->str() + "_" + s);
        EXPECT_LE(n->as_str().size(), 64u);
        EXPECT_EQ(DatabaseName::decode(*acc, n->as_str()), *n);
      }
      if (auto n = SftpUserName::for_account(*acc, s)) {
        ++accepted_count;
        EXPECT_LE(n->as_str().size(), 32u);
        EXPECT_EQ(SftpUserName::decode(*acc, n->as_str()), *n);
      }
      // Decoding gets the raw input here and not a name built above, so it also sees names that
      // belong to the other account or to none.
      if (auto d = DbUserName::decode(*acc, s)) {
        ++accepted_count;
        EXPECT_EQ(d->as_str(), s);
        // An account name consists of lowercase letters, digits and underscores, so it can go into
        // the pattern without escaping.
        EXPECT_TRUE(matches(s, acc->str() + "_[a-z0-9]+")) << s;
        EXPECT_LE(s.size(), 32u);
      }
      if (auto d = FtpsUserName::decode(*acc, s)) {
        ++accepted_count;
        EXPECT_TRUE(matches(s, acc->str() + "_[a-z0-9]+")) << s;
      }
    }
  });
}

TEST(Randomized, PasswordAndCron) {
  fuzz({"a-b_c.d=e+f", "secret"}, [](const std::string& s) {
    if (auto r = Password::parse(s)) {
      ++accepted_count;
      EXPECT_TRUE(matches(s, "[A-Za-z0-9._=+-]{1,128}")) << s;
      EXPECT_EQ(Password::parse(r->as_str()).value(), *r);
    }
  });
  // At most three digits with no leading zero. This also keeps the values well within what
  // std::stoi can return.
  const std::string n = "(0|[1-9][0-9]{0,2})";
  const std::regex item("(\\*|" + n + "|" + n + "-" + n + ")(/" + n + ")?");
  // A second reading of the cron field grammar: it takes one comma-separated item at a time,
  // matches its shape and then checks the numbers against the field's bounds.
  const auto field_ok = [&](const std::string& s, const CronField& f) {
    // Turns the megabyte inputs away before the regular expression sees them, as its matching can
    // recurse with the length of the text.
    if (s.empty() || s.size() > 256) return false;
    std::size_t start = 0;
    while (true) {
      const auto comma = s.find(',', start);
      const auto it = s.substr(start, comma == std::string::npos ? comma : comma - start);
      std::smatch m;
      if (!std::regex_match(it, m, item)) return false;
      const auto slash = it.find('/');
      const auto range = it.substr(0, slash);
      if (range != "*") {
        const auto dash = range.find('-');
        const int a = std::stoi(range.substr(0, dash));
        // A single number is treated as a range of one, so the bounds test below covers both
        // forms.
        const int b = dash == std::string::npos ? a : std::stoi(range.substr(dash + 1));
        if (a < f.lowest || b > f.highest || a > b) return false;
        // The pattern lets a step follow a plain number, so `5/10` has to be refused here.
        if (dash == std::string::npos && slash != std::string::npos) return false;
      }
      if (slash != std::string::npos) {
        const int step = std::stoi(it.substr(slash + 1));
        // For the month field, 1 to 12, the largest step is 11, which the seed `1-12/11` uses.
        if (step < 1 || step > f.highest - f.lowest) return false;
      }
      if (comma == std::string::npos) return true;
      // After a trailing comma the start equals the size, so the next item is empty and fails the
      // pattern, just as in `1,,2`.
      start = comma + 1;
    }
  };
  fuzz({"*/15", "0-59/5", "1,15,30", "1-5", "59", "1-12/11", "0-6"}, [&](const std::string& s) {
    // The same text can be valid for one field and not for another: 59 fits the minute field and
    // none of the others.
    for (const auto& f : kCronFields) {
      const bool accepted = static_cast<bool>(parse_cron_field(f, s));
      // The checker is the grammar itself, so here the two must agree both ways.
      EXPECT_EQ(accepted, field_ok(s, f)) << f.name << " " << s;
    }
    if (auto r = CronSchedule::parse(s, "*", "*", "*", "*")) {
      ++accepted_count;
      EXPECT_EQ(r->to_string(), s + " * * * *");
    }
  });
  fuzz({"php /home/shop/run.php", "echo 50% \xc3\xa9t\xc3\xa9"}, [](const std::string& s) {
    if (auto r = CronCommand::parse(s)) {
      ++accepted_count;
      // utf8_ok comes before no_controls because the latter relies on well-formed bytes.
      EXPECT_TRUE(!s.empty() && s.size() <= 4096 && utf8_ok(s) && no_controls(s)) << s;
      EXPECT_FALSE(white_at(s, true) || white_at(s, false)) << s;
      EXPECT_EQ(CronCommand::parse(r->as_str()).value(), *r);
    }
  });
  fuzz({"PATH", "MY_VAR", "_X", "SHELL"}, [](const std::string& s) {
    if (auto r = EnvVarName::parse(s)) {
      ++accepted_count;
      // SHELL is also a seed: it has the right shape but is reserved, so its mutations land on
      // both sides of that rule.
      EXPECT_TRUE(matches(s, "[A-Z_][A-Z0-9_]{0,63}") && s != "SHELL" && s != "MAILTO") << s;
      EXPECT_EQ(EnvVarName::parse(r->as_str()).value(), *r);
    }
  });
  fuzz({"/usr/bin:/bin", "'x\"", "\"quoted\""}, [](const std::string& s) {
    if (auto r = EnvVarValue::parse(s)) {
      ++accepted_count;
      EXPECT_TRUE(s.size() <= 934 && utf8_ok(s) && no_controls(s) &&
                  s.find('%') == std::string::npos)
          << s;
      // An empty value is accepted, and front and back may not be called on an empty string.
      if (!s.empty()) {
        EXPECT_FALSE(white_at(s, true) || white_at(s, false)) << s;
        EXPECT_FALSE(s.size() >= 2 && s.front() == s.back() && (s[0] == '"' || s[0] == '\''));
      }
      EXPECT_EQ(EnvVarValue::parse(r->as_str()).value(), *r);
      // A value that has a written line is read back from it unchanged.
      if (auto line = cron_variable_line(EnvVarName::parse("V").value(), *r)) {
        // Drops the two bytes of `V=` and keeps whatever quoting the writer added.
        EXPECT_EQ(written_variable_value(std::string_view(*line).substr(2)).value(), *r) << s;
      }
    }
  });
  const char* uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
  // Both id types have the same grammar, so each input goes to both parsers and is held to one
  // pattern.
  fuzz({"0f8fad5b-d9cb-469f-a165-70867728950e"}, [&](const std::string& s) {
    if (auto r = CronEntryId::parse(s)) {
      ++accepted_count;
      EXPECT_TRUE(matches(s, uuid)) << s;
      EXPECT_EQ(CronEntryId::parse(r->as_str()).value(), *r);
    }
    if (auto r = BackupId::parse(s)) {
      ++accepted_count;
      EXPECT_TRUE(matches(s, uuid)) << s;
      EXPECT_EQ(BackupId::parse(r->as_str()).value(), *r);
    }
  });
}

TEST(Randomized, WebValues) {
  fuzz({"Example.COM", "a-b.c", "localhost"}, [](const std::string& s) {
    if (auto r = Domain::parse(s)) {
      ++accepted_count;
      // The result can differ from the input: Example.COM is accepted, while the pattern below
      // allows lowercase only. The length and label rules are therefore checked on the result. A
      // label has at most 1 + 61 + 1 = 63 characters.
      const std::string v(r->as_str());
      EXPECT_TRUE(v.size() <= 253 &&
                  matches(v, "[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*"))
          << v;
      EXPECT_TRUE(matches(s, "[A-Za-z0-9.-]+"));
      EXPECT_EQ(Domain::parse(v).value(), *r);
    }
  });
  fuzz({"8.3", "10.1"}, [](const std::string& s) {
    if (auto r = PhpVersion::parse(s)) {
      ++accepted_count;
      EXPECT_TRUE(matches(s, "[0-9]{1,2}\\.[0-9]{1,2}")) << s;
      EXPECT_EQ(PhpVersion::parse(r->as_str()).value(), *r);
    }
  });
  fuzz({"127.0.0.1:8080", "[::1]:80", "::1:8080", "10.1.2.3:80", "172.16.0.1:9000",
        "192.168.1.1:3000"},
       [](const std::string& s) {
         auto r = Upstream::parse(s);
         if (!r) return;
         ++accepted_count;
         std::string host, port;
         // With brackets the host ends at `]` and the port starts after `]:`. Without them the
         // last colon divides the two, so `::1:8080` is host ::1 and port 8080.
         if (s[0] == '[') {
           const auto close = s.find(']');
           host = s.substr(1, close - 1);
           port = s.substr(close + 2);
         } else {
           host = s.substr(0, s.rfind(':'));
           port = s.substr(s.rfind(':') + 1);
         }
         Ip ip;
         ASSERT_TRUE(pton(host, ip)) << s;
         // The port may have a leading plus sign, and std::stol reads that as well.
         EXPECT_TRUE(matches(port, "\\+?[0-9]+")) << s;
         const long value = std::stol(port);
         EXPECT_TRUE(value >= 1 && value <= 65535) << s;
         // IPv6 must be the loopback address, in whatever spelling; IPv4 must be private or
         // loopback. The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
         const bool ok = ip.v6 ? ntop(ip) == "::1"
                               : (ip.b[0] == 10 || ip.b[0] == 127 ||
                                  (ip.b[0] == 172 && (ip.b[1] & 0xF0) == 16) ||
                                  (ip.b[0] == 192 && ip.b[1] == 168));
         EXPECT_TRUE(ok) << s;
         EXPECT_EQ(Upstream::parse(r->as_str()).value(), *r);
       });
  fuzz({"10.0.0.0/8", "2001:db8::/32", "0.0.0.0/0", "192.168.1.7/32", "fe80::/10"},
       [](const std::string& s) {
         auto r = SourceCidr::parse(s);
         if (!r) return;
         ++accepted_count;
         EXPECT_EQ(r->to_string(), s);
         const auto slash = s.find('/');
         Ip ip;
         ASSERT_TRUE(pton(s.substr(0, slash), ip)) << s;
         // The address must already be in its standard form, so one network cannot be accepted
         // under two spellings.
         EXPECT_EQ(ntop(ip), s.substr(0, slash));
         EXPECT_FALSE(embeds_v4(ip)) << s;
         const auto prefix_text = s.substr(slash + 1);
         EXPECT_TRUE(matches(prefix_text, "0|[1-9][0-9]{0,2}")) << s;
         const int prefix = std::stoi(prefix_text);
         const int bits = ip.v6 ? 128 : 32;
         ASSERT_LE(prefix, bits);
         for (int bit = prefix; bit < bits; ++bit) {
           EXPECT_EQ(ip.b[bit / 8] & (0x80 >> (bit % 8)), 0) << s;
         }
         EXPECT_EQ(SourceCidr::parse(s).value(), *r);
       });
  // The IPv6 seed is there to be refused, since this type takes IPv4 only.
  fuzz({"203.0.113.5", "::1"}, [](const std::string& s) {
    if (auto r = PassiveAddress::parse(s)) {
      ++accepted_count;
      Ip ip;
      EXPECT_TRUE(pton(s, ip) && !ip.v6) << s;
      EXPECT_EQ(r->as_str(), s);
      EXPECT_EQ(PassiveAddress::parse(r->as_str()).value(), *r);
    }
  });
  fuzz({"203.0.113.5", "2001:db8::1", "::", "127.0.0.1", "::ffff:1.2.3.4"}, [](const std::string& s) {
    // Each input goes through both entry points. They share the checks on spelling and embedded
    // IPv4 addresses, but the ban on loopback addresses is checked for parse alone.
    for (const bool fresh : {true, false}) {
      auto r = fresh ? BanAddress::parse(s) : BanAddress::parse_existing(s);
      if (!r) continue;
      ++accepted_count;
      Ip ip;
      ASSERT_TRUE(pton(s, ip)) << s;
      EXPECT_EQ(ntop(ip), s);
      EXPECT_EQ(r->to_string(), s);
      EXPECT_FALSE(embeds_v4(ip)) << s;
      if (fresh) {
        EXPECT_FALSE(ip.v6 ? s == "::1" : ip.b[0] == 127) << s;
      }
      // Read back through parse_existing whichever way the value came in, because that is the form
      // that has to accept stored text.
      EXPECT_EQ(BanAddress::parse_existing(r->to_string()).value(), *r);
    }
  });
  // This generator is used just for its random numbers; the seed only fills the list.
  Inputs numbers({"0"});
  for (int i = 0; i < kRounds; ++i) {
    // Half the values stay below 131072, so they fall on both sides of 65535. The others are
    // multiplied by 40000 and may wrap round at 32 bits, which is well defined for unsigned
    // numbers; the parser and the check see the same wrapped value.
    const auto v = static_cast<std::uint32_t>(numbers.pick(1u << 17)) *
                   (numbers.pick(2) ? 1u : 40000u);
    auto p = Port::parse(v);
    // Ports can be checked in both directions, since the whole rule is this one range.
    EXPECT_EQ(p.has_value(), v >= 1 && v <= 65535) << v;
    if (p) {
      EXPECT_EQ(p->value(), v);
    }
  }
}

TEST(Randomized, StorageAndPathValues) {
  // The last seed has eight components, the most allowed, so an edit that adds one more goes over
  // the limit.
  fuzz({"a/b/c", "public_html/index.php", "a/b/c/d/e/f/g/h"}, [](const std::string& s) {
    auto r = RelativePath::parse(s);
    if (!r) return;
    ++accepted_count;
    EXPECT_EQ(r->as_path(), s);
    const auto& parts = r->components();
    EXPECT_TRUE(parts.size() >= 1 && parts.size() <= 8) << s;
    for (const auto& p : parts) {
      EXPECT_TRUE(!p.empty() && p.size() <= 255 && p != "." && p != ".." &&
                  p.find('/') == std::string::npos && utf8_ok(p))
          << s;
      // The cast matters where char is signed: the bytes of a non-ASCII name would be negative and
      // count as controls.
      for (const char c : p) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << s;
    }
    EXPECT_EQ(RelativePath::parse(r->as_path()).value(), *r);
  });
  fuzz({"my.bucket-1", "abc", "192.168.1.a"}, [](const std::string& s) {
    if (auto r = S3Bucket::parse(s)) {
      ++accepted_count;
      // One character at each end plus 1 to 61 between them gives the 3 to 63 bytes a bucket name
      // may have.
      EXPECT_TRUE(matches(s, "[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]")) << s;
      EXPECT_EQ(s.find(".."), std::string::npos) << s;
      // Any four runs of digits count as an address here, even with numbers above 255.
      EXPECT_FALSE(matches(s, "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")) << s;
    }
  });
  fuzz({"logs_2024/x-y.z", "a/b/c"}, [](const std::string& s) {
    if (auto r = S3ObjectPrefix::parse(s)) {
      ++accepted_count;
      // The empty prefix is accepted and needs its own branch, as the pattern asks for at least
      // one segment.
      EXPECT_TRUE(s.empty() || matches(s, "[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*")) << s;
      EXPECT_LE(s.size(), 256u);
      // Finds `.` or `..` standing as a whole segment at any place in the prefix. `A/..b` does not
      // match, because the dots are followed by a letter and not by a slash or the end.
      EXPECT_FALSE(matches(s, "(.*/)?\\.{1,2}(/.*)?")) << s;
    }
  });
  fuzz({"eu-west-1"}, [](const std::string& s) {
    if (auto r = S3Region::parse(s)) {
      ++accepted_count;
      EXPECT_TRUE(matches(s, "[a-z0-9-]{1,32}")) << s;
    }
  });
}

}  // namespace
}  // namespace qorin::core::validation

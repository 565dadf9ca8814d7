// InstallCertificate against GenerateSelfSigned on one domain, round after
// round until both orders have been seen: the generation that found no real
// certificate must never land its placeholder over the pair an installation
// answered OK for. The domain lock orders them: an installation that
// succeeded leaves its pair, without a marker, whichever answered last.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ops/ssl/process_ssl_host.hpp"
#include "ops/ssl/sandbox_site.hpp"
#include "ops/ssl/ssl_operations.hpp"

namespace qorin::ops::ssl {
namespace {

using namespace testing;  // NOLINT: the sandbox site's names

TEST(Race, AnInstallationThatSucceededKeepsItsPair) {
  prepare_host();
  test::TempDir dir;
  const std::vector<CertificateMaterial> customer = {
      make_pair(dir.path(), "a", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1").material(),
      make_pair(dir.path(), "b", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1").material(),
  };
  // A placeholder as a generation leaves one, without paying for a key.
  const CertificateMaterial placeholder =
      make_pair(dir.path(), "p", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1").material();
  ProcessSslHost host;
  // Rounds go on until each outcome the race can have has been seen a few
  // times (an installation answering last, a generation that replaced a
  // placeholder or found nothing, one refused), in whole cycles of the four
  // starts below; a machine that never shows one of them stops at the bound
  // and fails below.
  constexpr int kEachOutcome = 3;
  constexpr int kMaxRounds = 100;
  int install_last = 0, install_ok = 0, generate_ok = 0, rounds = 0;
  const auto seen_enough = [&] {
    return install_last >= kEachOutcome && generate_ok >= kEachOutcome &&
           rounds - generate_ok >= kEachOutcome;
  };
  for (int round = 0; round < kMaxRounds && !(round % 4 == 0 && seen_enough()); ++round) {
    rounds = round + 1;
    SCOPED_TRACE("round " + std::to_string(round));
    reset_site();
    // Every other round starts from a placeholder the generation may replace.
    if (round % 2 == 1) {
      ASSERT_TRUE(install_certificate(kAdapter, host, shop(), placeholder));
      ASSERT_TRUE(host.write_self_signed_marker(kMarker));
    }
    const CertificateMaterial& mine = customer[round % 2];
    std::atomic<int> order{0};
    int install_done = 0, generate_done = 0;
    SslResult<std::int64_t> installed = std::int64_t{0}, generated = std::int64_t{0};
    const auto generate = [&] {
      generated = generate_self_signed(kAdapter, host, shop());
      generate_done = ++order;
    };
    const auto install = [&] {
      installed = install_certificate(kAdapter, host, shop(), mine);
      install_done = ++order;
    };
    // The thread started first mostly takes the domain lock first: start
    // each side first in half of the rounds, so both orders happen even on
    // a loaded machine.
    const bool generation_first = round % 4 < 2;
    const std::function<void()> sides[] = {generate, install};
    std::thread first(sides[generation_first ? 0 : 1]);
    std::thread second(sides[generation_first ? 1 : 0]);
    first.join();
    second.join();
    ASSERT_TRUE(installed) << installed.error().message();
    install_ok += 1;
    generate_ok += generated ? 1 : 0;
    if (install_done > generate_done) ++install_last;
    EXPECT_EQ(test::read_file(kCert), mine.certificate_pem());
    EXPECT_EQ(test::read_file(kKey), mine.private_key_pem());
    EXPECT_FALSE(fs::exists(kMarker));
    if (!generated) {
      EXPECT_EQ(generated.error(), SslOpError(SslOpError::AlreadyInstalled{"shop.test"}));
    }
  }
  RecordProperty("rounds", rounds);
  EXPECT_EQ(install_ok, rounds);
  // Both orders happened, or the race proved nothing.
  EXPECT_TRUE(seen_enough()) << rounds << " rounds: the installation answered last " << install_last
                             << " times, the generation succeeded " << generate_ok << " times";
}

}  // namespace
}  // namespace qorin::ops::ssl

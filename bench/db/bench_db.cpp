// Benchmark of the database operations, called directly (no socket), against
// a private MariaDB server:
//  - 1,000 create_database through ProcessDbHost (one client run per
//    statement) against the same 3,000 creating statements sent through one
//    client run;
//  - list_databases and 1,000 database_size against one client run of the
//    same SELECTs.
// The gap is the price of one process per statement, which keeps the SQL
// and its passwords off every command line and bounds each statement's
// output on its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process/spawn.hpp"
#include "distro/distro.hpp"
#include "ops/db/db.hpp"
#include "support/private_services.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qorin::ops::db;
namespace validation = qorin::core::validation;
namespace process = qorin::core::process;

constexpr int kDatabases = 1000;

// The real host, counting its client runs.
class CountingHost final : public DbHost {
 public:
  explicit CountingHost(const qorin::distro::DistroAdapter& adapter) : real_(adapter) {}
  DbResult<std::string> execute(std::string_view statement) const override {
    ++runs_;
    return real_.execute(statement);
  }
  long runs() const { return runs_.load(); }

 private:
  ProcessDbHost real_;
  mutable std::atomic<long> runs_{0};
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One client run of `statements`, as the agent's client runs (fixed
// environment, root by the socket); dies on failure.
void one_run(const std::vector<std::string>& statements) {
  std::string input;
  for (const auto& s : statements) input += s + ";\n";
  process::ChildCommand command("/usr/bin/mysql");
  command.arg("--batch").arg("--skip-column-names").set_stdin(process::Stdio::piped());
  process::apply_child_environment(command);
  auto outcome = command.output(input);
  if (!outcome || outcome->exit_status != 0) {
    std::fprintf(stderr, "baseline client run failed: %s\n",
                 outcome ? outcome->stderr.c_str() : outcome.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  auto server = qorin::test::start_mariadb();
  if (!server) {
    std::fprintf(stderr, "bench_db: %s\n", server.error().c_str());
    return 1;
  }
  const auto& adapter = qorin::distro::adapter_for(qorin::distro::DistroFamily::Debian);
  const auto bench = *validation::AccountName::parse("bench");

  // ---- creation -------------------------------------------------------------------------
  std::vector<std::string> baseline_create;
  for (int i = 0; i < kDatabases; ++i) {
    const std::string db = fmt::format("base_d{}", i);
    // One user for all of them, as for the agent's: an account has only as
    // many users as its connection budget serves.
    const std::string user = "base_u";
    baseline_create.push_back(fmt::format(
        "CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", db));
    baseline_create.push_back(fmt::format(
        "CREATE USER IF NOT EXISTS '{}'@'localhost' IDENTIFIED BY 'Bench-pw-1'", user));
    baseline_create.push_back(fmt::format("GRANT ALL PRIVILEGES ON `{}`.* TO '{}'@'localhost'",
                                          grant_pattern_for(db), user));
  }
  auto t0 = Clock::now();
  one_run(baseline_create);
  const double baseline_create_ms = ms_since(t0);

  CountingHost host(adapter);
  t0 = Clock::now();
  for (int i = 0; i < kDatabases; ++i) {
    CreateDatabaseRequest request{
        *validation::DatabaseName::for_account(bench, fmt::format("d{}", i)),
        *validation::DbUserName::for_account(bench, "u"),
        *validation::Password::parse("Bench-pw-1")};
    if (auto created = create_database(host, request); !created) {
      std::fprintf(stderr, "create_database failed: %s\n", created.error().to_string().c_str());
      return 1;
    }
  }
  const double create_ms = ms_since(t0);
  const long create_runs = host.runs();

  // ---- listing and sizes --------------------------------------------------------------------
  std::vector<std::string> baseline_sizes = {"SHOW DATABASES"};
  for (int i = 0; i < kDatabases; ++i) {
    baseline_sizes.push_back(fmt::format(
        "SELECT COALESCE(SUM(data_length + index_length), 0) FROM information_schema.tables "
        "WHERE table_schema = 'base_d{}'",
        i));
  }
  t0 = Clock::now();
  one_run(baseline_sizes);
  const double baseline_sizes_ms = ms_since(t0);

  t0 = Clock::now();
  auto listed = list_databases(host, bench);
  if (!listed || listed->size() != kDatabases) {
    std::fprintf(stderr, "list_databases did not list the %d databases\n", kDatabases);
    return 1;
  }
  std::uint64_t total = 0;
  for (const auto& database : *listed) {
    auto size = database_size(host, database.name);
    if (!size) {
      std::fprintf(stderr, "database_size failed: %s\n", size.error().to_string().c_str());
      return 1;
    }
    total += size->bytes;
  }
  const double sizes_ms = ms_since(t0);
  const long sizes_runs = host.runs() - create_runs;

  std::printf("create_database x%d: %ld client runs, %.0f ms, %.2f ms per run\n", kDatabases,
              create_runs, create_ms, create_ms / static_cast<double>(create_runs));
  std::printf("baseline: the same %zu creating statements in 1 client run: %.0f ms\n",
              baseline_create.size(), baseline_create_ms);
  std::printf("list_databases + database_size x%d: %ld client runs, %.0f ms, %.2f ms per run "
              "(%llu bytes in all)\n",
              kDatabases, sizes_runs, sizes_ms, sizes_ms / static_cast<double>(sizes_runs),
              static_cast<unsigned long long>(total));
  std::printf("baseline: SHOW DATABASES and the same %d SELECTs in 1 client run: %.0f ms\n",
              kDatabases, baseline_sizes_ms);
  std::printf("ratio db_create = %.1f\n", create_ms / baseline_create_ms);
  std::printf("ratio db_sizes = %.1f\n", sizes_ms / baseline_sizes_ms);
  server->stop();
  return 0;
}

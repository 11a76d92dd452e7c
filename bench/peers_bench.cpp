// The peers snapshot command (active identity, blocking hop, rows, peer records) for 1,200
// peers among 100,000 activity rows, beside the bare snapshot statement stepped through the
// same pool. The ratio of the two is the command's overhead over its SQL.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "corvanta-commands/commands/peers/peers.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace {

using namespace corvanta;

constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";
constexpr int kActivityRows = 100'000;
constexpr int kRecentPeers = 1'100;  // heard this week, offering messaging
constexpr int kContacts = 100;       // long gone, listed as contacts
constexpr size_t kPeers = kRecentPeers + kContacts;

harness::RuntimeFixture& fixture() {
  static auto* fx = [] {
    auto* f = new harness::RuntimeFixture;
    f->activate_identity(kOwner, "fedcba9876543210fedcba9876543210");
    const std::string now = std::to_string(f->clock().now_timestamp());
    // Row i: recent messaging peers first, then old ones (contacts among them), then recent
    // rows of other services.
    f->exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kActivityRows - 1) +
            ") INSERT INTO identity_activity (dest_hash, identity_hash, last_seen, first_seen, display_name, "
            "last_interface, services) SELECT printf('%032x', i), printf('%032x', i + 1000000), CASE WHEN i < " +
            std::to_string(kRecentPeers) + " THEN " + now + " - 60 WHEN i < 50000 THEN " + now +
            " - 900000 ELSE " + now + " - 60 END, 0, 'peer ' || i, 'tcp0', CASE WHEN i < 50000 THEN "
            "'lxmf.delivery,corvanta.x' ELSE 'lxmf.propagation' END FROM n");
    f->exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kContacts - 1) +
            ") INSERT INTO contacts (dest_hash, identity_id, display_name) SELECT printf('%032x', 20000 + i), '" +
            kOwner + "', 'friend ' || i FROM n");
    return f;
  }();
  return *fx;
}

void BM_PeersSnapshotCommand(benchmark::State& st) {
  auto& fx = fixture();
  for (auto _ : st) {
    auto result = fx.run(commands::api_get_peers_snapshot(commands::CommandContext{fx.state_ptr()}));
    if (!result || result->size() != kPeers) std::abort();
    benchmark::DoNotOptimize(result);
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(kPeers));
}
BENCHMARK(BM_PeersSnapshotCommand)->Unit(benchmark::kMillisecond);

void BM_BareSnapshotStatement(benchmark::State& st) {
  auto& fx = fixture();
  const double cutoff = fx.clock().now_timestamp() - commands::kPeersWindowSeconds;
  for (auto _ : st) {
    auto conn = fx.db().get();
    if (!conn) std::abort();
    auto stmt = (*conn)->prepare(commands::peers_snapshot_sql());
    if (!stmt) std::abort();
    stmt->bind(1, cutoff).bind(2, kOwner);
    size_t rows = 0;
    while (stmt->step().value_or(false)) ++rows;
    if (rows != kPeers) std::abort();
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(kPeers));
}
BENCHMARK(BM_BareSnapshotStatement)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Two messenger runtimes joined over loopback TCP, A's blocking commands called by name
// through its dispatcher: a block of B typed in capitals and escalated to the network stops
// B's next message at A before it is stored; the unblock lets B's messages in again.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-commands/commands/contacts/blocking.hpp"
#include "corvanta-commands/commands/peers/peers.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/peers/blocking.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/delivery/opportunistic.hpp"
#include "lxmf-core/message.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace blocking_runtime_test {
namespace {

using corvanta::commands::Answer;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;

// A runtime with the blocking and peer commands behind a dispatcher of its own.
struct Side : corvanta::harness::CommandRuntime {
  explicit Side(const std::string& interface_text) : CommandRuntime(interface_text, commands()) {}

  static std::vector<corvanta::commands::CommandWrapper> commands() {
    std::vector<corvanta::commands::CommandWrapper> wrappers = corvanta::commands::blocking_commands();
    for (auto& wrapper : corvanta::commands::peer_commands()) wrappers.push_back(std::move(wrapper));
    return wrappers;
  }
};

bool run_both_until(Side& a, Side& b, const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  return corvanta::harness::run_both_until(*a.fx, *b.fx, done, limit);
}

json result(Side& side, Side& other, const std::string& name, const json& args = json::object()) {
  const Answer answer =
      corvanta::harness::call_command(side.dispatcher, {side.fx.get(), other.fx.get()}, name, args,
                                         std::chrono::seconds(30));
  EXPECT_TRUE(answer.resolved) << name << ": " << answer.json;
  return answer.resolved ? json::parse(answer.json) : json();
}

int64_t stored_from(RuntimeFixture& fx, const std::string& source) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages WHERE source = ?1");
  stmt->bind(1, source);
  (void)stmt->step();
  return stmt->column_int(0).value_or(-1);
}

// B sends A an opportunistic message until `done` holds; each attempt is a new message, since
// A's transport drops a packet it has seen (and the first may go out before the link is up).
void send_until(Side& b, Side& a, const std::string& content, const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 6 && !done(); ++attempt) {
    auto message = lxmf::new_lxmf_message(a.delivery, b.delivery, "", content + " #" + std::to_string(attempt),
                                          lxmf::DeliveryMethod::Opportunistic);
    ASSERT_TRUE(lxmf::sign_lxmf_message(message, *b.identity.signing_key()));
    auto packet = lxmf::build_opportunistic_packet(
        message, rns::identity::identity_from_verified_public_key(a.identity.public_key()));
    ASSERT_TRUE(packet) << packet.error().message();
    {
      std::lock_guard lock(b.fx->state().lxmf.mutex);
      ASSERT_TRUE(lxmf::send_opportunistic_packet(b.fx->state().lxmf.value->router, message, *packet));
    }
    run_both_until(a, b, done, std::chrono::seconds(5));
  }
  EXPECT_TRUE(done()) << content;
}

std::vector<base::Hash16> blackholed_at(Side& a, Side& b) {
  auto pending = a.fx->start(corvanta::commands::query_transport(
      a.fx->state_ptr(), rns::transport::request::GetBlackholedIdentities{}));
  EXPECT_TRUE(run_both_until(a, b, [&] { return pending.ready(); }));
  std::vector<base::Hash16> out;
  auto answer = pending.get();
  if (const auto* list = answer ? std::get_if<rns::transport::response::BlackholeList>(&*answer) : nullptr) {
    for (const auto& row : list->rows) out.push_back(row.identity_hash);
  }
  return out;
}

TEST(BlockingRuntime, EscalatedBlockDropsBsNextMessageAndTheUnblockLetsThemInAgain) {
  const uint16_t port = corvanta::harness::free_port();
  Side a(corvanta::harness::tcp_server("A", port));
  Side b(corvanta::harness::tcp_client("B", port));
  a.fx->start_runtime();
  b.fx->start_runtime();
  ASSERT_EQ(corvanta::runtime::system_status(a.fx->state()), "ready");
  ASSERT_EQ(corvanta::runtime::system_status(b.fx->state()), "ready");
  const std::string b_dest = base::to_hex(b.delivery);

  // B is heard: its message is stored, and its activity row names its identity (as the
  // delivery-announce handler writes it), so the escalation can resolve it.
  send_until(b, a, "before the block", [&] { return stored_from(*a.fx, b_dest) == 1; });
  const corvanta::db::ActivityRecord seen{.dest_hash = b_dest, .services = {"lxmf.delivery"},
                                          .identity_hash = b.hash(),
                                          .last_seen = a.fx->clock().now_timestamp()};
  ASSERT_TRUE(corvanta::db::record_identity_activity(a.fx->db(), std::span(&seen, 1)));
  ASSERT_EQ(result(a, b, "api_get_peers_snapshot").size(), 1u);

  std::string typed = b_dest;
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::toupper(c); });
  a.fx->emitter().clear();
  EXPECT_EQ(result(a, b, "block_contact", json{{"args", json::array({typed, true})}}),
            (json{{"hash", b_dest}, {"display_name", ""}, {"blackholed", true}, {"blackhole_pending", false}}));
  // The first message's own inbound events may still come in between; the block's are in order.
  std::vector<std::string> names;
  for (const auto& e : a.fx->emitter().events()) names.push_back(e.name);
  const auto blocked = std::ranges::find(names, "contact_blocked");
  ASSERT_NE(blocked, names.end());
  ASSERT_TRUE(blocked != names.begin() && blocked + 1 != names.end());
  EXPECT_EQ(*(blocked - 1), "contacts_update");
  EXPECT_EQ(*(blocked + 1), "peer_removed");
  EXPECT_NE(std::find(names.begin(), blocked - 1, "blackhole_update"), blocked - 1) << "the blackhole update first";
  EXPECT_EQ(a.fx->emitter().named("contact_blocked").at(0).payload["hash"], b_dest);
  EXPECT_EQ(blackholed_at(a, b), std::vector<base::Hash16>{b.identity.hash()});
  EXPECT_EQ(result(a, b, "api_get_peers_snapshot"), json::array());
  const auto listed = result(a, b, "api_blocked_contacts");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["is_network_blocked"], true);

  {
    base::log::ScopedLevel level("corvanta_runtime", base::log::Level::debug);
    base::log::Capture logs;
    send_until(b, a, "after the block", [&] {
      return logs.count("Dropping LXM from blackholed identity") + logs.count("inbound message from blocked user — discarding") > 0;
    });
    EXPECT_EQ(stored_from(*a.fx, b_dest), 1) << "dropped, never stored";
  }

  EXPECT_EQ(result(a, b, "unblock_contact", json{{"args", {{"hash", typed}, {"also_remove_blackhole", true}}}}),
            (json{{"hash", b_dest}, {"unblackholed", true}, {"pending_cleared", false}}));
  EXPECT_TRUE(blackholed_at(a, b).empty());
  EXPECT_FALSE(corvanta::db::is_blocked(a.fx->db(), b_dest, a.hash()));
  send_until(b, a, "after the unblock", [&] { return stored_from(*a.fx, b_dest) == 2; });

  b.fx->shutdown_runtime();
  a.fx->shutdown_runtime();
}

}  // namespace
}  // namespace blocking_runtime_test

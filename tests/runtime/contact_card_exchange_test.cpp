// Two messenger runtimes joined over loopback TCP, their contact commands called by name
// through each side's dispatcher: A imports B's contact card, and the key it carries lets A
// write to B before B has announced itself; the key survives A's restart.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/contacts/contacts.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace contact_card_exchange_test {
namespace {

using corvanta::commands::Answer;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;

// One runtime on its own data directory, with the shell's dispatcher carrying the contact
// commands.
struct Side : corvanta::harness::CommandRuntime {
  explicit Side(const std::string& interface_text)
      : CommandRuntime(interface_text, corvanta::commands::contact_commands()) {}
  std::string lxmf() const { return delivery_hex(); }
  bool knows(const std::string& dest) {
    std::lock_guard lock(fx->state().lxmf.mutex);
    return fx->state().lxmf.value && fx->state().lxmf.value->known_identities.contains(dest);
  }
};

bool run_both_until(Side& a, Side& b, const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  return corvanta::harness::run_both_until(*a.fx, *b.fx, done, limit);
}

// Calls `name` on `side` with the argument text and waits for the answer, both runtimes running.
Answer call(Side& side, Side& other, const std::string& name, const json& args) {
  return corvanta::harness::call_command(side.dispatcher, {side.fx.get(), other.fx.get()}, name, args,
                                         std::chrono::seconds(30));
}

json result(Side& side, Side& other, const std::string& name, const json& args = json::object()) {
  const Answer answer = call(side, other, name, args);
  EXPECT_TRUE(answer.resolved) << name << ": " << answer.json;
  return answer.resolved ? json::parse(answer.json) : json();
}

std::string message_state(RuntimeFixture& fx, const std::string& id) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT state FROM messages WHERE id = ?1");
  stmt->bind(1, id);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

TEST(ContactCardExchange, AnImportedCardLetsAWriteToBBeforeBAnnouncesAndOutlivesARestart) {
  const uint16_t port = corvanta::harness::free_port();
  Side a(corvanta::harness::tcp_server("A", port));
  Side b(corvanta::harness::tcp_client("B", port));
  // B stays silent: no announce of its own tells A about it.
  b.fx->state().auto_announce_interval.send(0);
  a.fx->start_runtime();
  b.fx->start_runtime();
  ASSERT_EQ(corvanta::runtime::system_status(a.fx->state()), "ready");
  a.fx->emitter().clear();
  // What the commands emitted, without the state task's periodic statistics.
  auto emitted = [&] {
    std::vector<std::string> names;
    for (const auto& e : a.fx->emitter().events()) {
      // The voice service reports its own state on its own time.
      if (e.name == "stats_update" || e.name.starts_with("voice_")) continue;
      names.push_back(e.name);
    }
    // B's announces at its start (delivery and telephony) may reach A at any point of the test,
    // each with a "peers_updated" that is not the card's doing: only one right after the
    // contact's addition is kept.
    std::vector<std::string> kept;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "peers_updated" && (i == 0 || names[i - 1] != "contact_added")) continue;
      kept.push_back(names[i]);
    }
    return kept;
  };
  EXPECT_EQ(result(a, b, "check_contact_status"), json::object());

  const json card = result(b, a, "api_contact_card", json{{"hashHex", nullptr}});
  ASSERT_EQ(card["lxmf_hash"], b.lxmf());
  const json preview = result(a, b, "api_preview_contact_card", json{{"payload", card["payload"]}});
  EXPECT_EQ(preview, card);
  EXPECT_TRUE(emitted().empty());
  EXPECT_FALSE(a.knows(b.lxmf()));

  EXPECT_EQ(result(a, b, "import_contact_card", json{{"payload", card["payload"]}}), card);
  EXPECT_EQ(emitted(), (std::vector<std::string>{"contacts_update", "contact_added", "peers_updated"}));
  const auto contact = corvanta::db::get_contact(a.fx->db(), b.lxmf(), a.hash());
  ASSERT_TRUE(contact);
  EXPECT_EQ((*contact)["trust"], "trusted");
  EXPECT_EQ((*contact)["identity_pubkey"], base::to_hex(b.identity.public_key()));
  EXPECT_TRUE(a.knows(b.lxmf()));

  // No path to B is known: "unknown"; once the path set holds it (the state task's refill), "known".
  EXPECT_EQ(result(a, b, "check_contact_status"), (json{{b.lxmf(), "unknown"}}));
  // A state task pass in between refills the set from A's path table, which lacks B: put it
  // back and ask again.
  json status;
  for (int attempt = 0; attempt < 10 && status != json{{b.lxmf(), "known"}}; ++attempt) {
    {
      std::lock_guard lock(a.fx->state().known_path_destinations.mutex);
      a.fx->state().known_path_destinations.value.insert(
          rns::identity::destination_hash("lxmf.delivery", b.identity.hash()));
    }
    status = result(a, b, "check_contact_status");
  }
  EXPECT_EQ(status, (json{{b.lxmf(), "known"}}));

  // A writes to B with the key from the card alone.
  const auto id = corvanta::runtime::queue_outbound_lxmf(
      a.fx->state().lxmf, {.destination = b.lxmf(), .content = "hello from the card", .identity_id = a.hash(),
                           .db = a.fx->db_handle(), .method = corvanta::runtime::kMethodOpportunistic,
                           .requested_method = corvanta::runtime::kMethodOpportunistic});
  ASSERT_TRUE(id);
  for (int round = 0; round < 20 && message_state(*b.fx, *id).empty(); ++round) {
    {
      std::lock_guard lock(a.fx->state().lxmf.mutex);
      (void)corvanta::runtime::run_router_outbound_step(*a.fx->state().lxmf.value, {});
    }
    run_both_until(a, b, [&] { return !message_state(*b.fx, *id).empty(); }, std::chrono::seconds(2));
  }
  EXPECT_EQ(message_state(*b.fx, *id), "received");

  a.fx->shutdown_runtime();
  EXPECT_FALSE(a.knows(b.lxmf()));
  a.fx->start_runtime();
  EXPECT_TRUE(a.knows(b.lxmf())) << "the key came back from A's files";
  b.fx->shutdown_runtime();
  a.fx->shutdown_runtime();
}

}  // namespace
}  // namespace contact_card_exchange_test

#include "corvanta-runtime/lxmf/outbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-runtime/lxmf/inbound_checks.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "lxmf-core/router.hpp"
#include "lxmf-core/router_step.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::runtime::outbox_test {
namespace {

namespace fs = std::filesystem;
constexpr double kNow = 1'800'000'000.0;

// A messenger's identity on a real database file, started again on the same folders as often
// as a test likes: each start is a new manager, as after a stop of the program.
struct Restarts {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kNow);
  db::TestDatabase db;
  rns::identity::Identity identity = rns::identity::identity_generate();
  Guarded<std::optional<LxmfManager>> slot;
  std::string peer = std::string(32, 'a');

  Restarts() { start(); }
  void start() {
    slot.value.emplace(new_lxmf_manager(rns::identity::clone_identity(identity), db.data_dir() / ".corvanta",
                                        lxmf::new_lxmf_router({}, *clock), clock));
  }
  LxmfManager& manager() { return *slot.value; }
  std::string identity_id() { return manager().identity_hash_hex; }

  std::string send(std::string content, uint8_t method = kMethodDirect, std::string title = "") {
    OutboundLxmfRequest request{.destination = peer,
                                .content = std::move(content),
                                .title = std::move(title),
                                .identity_id = identity_id(),
                                .db = db.pool_handle(),
                                .method = method,
                                .requested_method = kMethodAutomatic};
    return queue_outbound_lxmf(slot, std::move(request)).value_or("");
  }
  // The start's repair and resume, as the identity phase runs them.
  std::vector<std::string> restart() {
    start();
    auto kept = take_resumable_sends(db.pool(), identity_id(), manager().lxmf_dir,
                                     manager().delivery_destination_hash, clock->now_timestamp());
    return resume_outbox(manager(), std::move(kept));
  }
  std::string state(const std::string& id) {
    return db.query_text("SELECT state FROM messages WHERE id = '" + id + "'");
  }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& file : fs::directory_iterator(outbox_dir(manager().lxmf_dir), ignored)) {
      names.push_back(file.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }
};

TEST(Outbox, SendsInTransitAtAStopAreQueuedAgainAsTheSameMessages) {
  Restarts run;
  const std::string first = run.send("first");
  ASSERT_FALSE(first.empty());
  run.clock->advance_seconds(1);
  const std::string second = run.send("second");
  const std::string ended = run.send("ended");
  const auto original = run.manager().router.pending_outbound;
  ASSERT_EQ(original.size(), 3u);
  ASSERT_TRUE(db::update_outbound_state(run.db.pool(), ended, run.identity_id(), "delivered", std::nullopt));
  // A torn write and a stray name are not resent.
  const fs::path dir = outbox_dir(run.manager().lxmf_dir);
  std::ofstream(dir / std::string(64, 'f')) << "\x01\x02";
  std::ofstream(dir / "stray.tmp") << "x";

  run.clock->advance_seconds(600);
  base::log::Capture cap;
  EXPECT_TRUE(run.restart().empty());
  const auto& queue = run.manager().router.pending_outbound;
  ASSERT_EQ(queue.size(), 2u);
  // Oldest first, each under its own id with its own signed payload: a receiver that stored it
  // already knows it as the same message.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(queue[i].hash, original[i].hash);
    EXPECT_EQ(lxmf::pack_lxmf_payload(queue[i]), lxmf::pack_lxmf_payload(original[i]));
    EXPECT_EQ(queue[i].signature, original[i].signature);
    EXPECT_FALSE(queue[i].incoming);
    EXPECT_EQ(queue[i].method, lxmf::DeliveryMethod::Direct);
    // Its window begins at the restart, not at its queueing ten minutes before.
    EXPECT_DOUBLE_EQ(run.manager().direct_sends.at(*queue[i].hash), kNow + 601);
    EXPECT_TRUE(run.manager().auto_sends.contains(*queue[i].hash));
  }
  EXPECT_EQ(run.state(first), "sending");
  EXPECT_EQ(run.state(second), "sending");
  EXPECT_EQ(run.state(ended), "delivered");
  EXPECT_EQ(run.files(), (std::vector<std::string>{std::min(first, second), std::max(first, second)}));
  EXPECT_EQ(cap.count("unreadable outbox entry removed"), 2u);

  // Once their rows end, nothing is sent again.
  for (const auto& id : {first, second}) {
    ASSERT_TRUE(db::update_outbound_state(run.db.pool(), id, run.identity_id(), "delivered", std::nullopt));
  }
  EXPECT_TRUE(run.restart().empty());
  EXPECT_TRUE(run.manager().router.pending_outbound.empty());
  EXPECT_TRUE(run.files().empty());
}

TEST(Outbox, OnlyWhatRanOutOfTimeOrCannotGoIsFailedWithItsReason) {
  Restarts run;
  const std::string old = run.send("old");
  run.clock->advance_seconds(lxmf::kOutboundMessageMaxAge - 10);
  const std::string young = run.send("young");
  EXPECT_EQ(run.send("deposit", kMethodPropagated), "") << "refused at once: no node, and no file kept";
  run.clock->advance_seconds(20);

  base::log::Capture cap;
  EXPECT_TRUE(run.restart().empty());
  EXPECT_EQ(run.state(old), "failed");
  EXPECT_EQ(cap.count("outbound message expired while the messenger was stopped; failing it"), 1u);
  EXPECT_EQ(run.state(young), "sending");
  ASSERT_EQ(run.manager().router.pending_outbound.size(), 1u);
  EXPECT_EQ(run.files(), std::vector<std::string>{young});
}

TEST(Outbox, AResumedDepositWithNoNodeIsRefusedAndItsFileGoes) {
  Restarts run;
  run.manager().router.outbound_propagation_node = base::Hash16{};
  const std::string id = run.send("deposit", kMethodPropagated);
  ASSERT_EQ(run.files(), std::vector<std::string>{id});
  base::log::Capture cap;
  EXPECT_EQ(run.restart(), std::vector<std::string>{id});  // the new start has no node set
  EXPECT_EQ(cap.count("resumed outbound message has no propagation node; failing it"), 1u);
  EXPECT_TRUE(run.files().empty());
}

// Texts that are not UTF-8 do not read back as they were written; the resumed message still goes
// as the bytes its id and signature were made over, and with the stamp the router finds for it.
TEST(Outbox, AResumedMessageGoesOutAsTheBytesItWasSignedOverWhateverItsTexts) {
  Restarts run;
  const std::string id = run.send("content \xff", kMethodDirect, "\x03\xd2");
  ASSERT_FALSE(id.empty());
  const auto sent = lxmf::pack_lxmf_message(run.manager().router.pending_outbound.at(0));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(run.restart().empty());
  ASSERT_EQ(run.manager().router.pending_outbound.size(), 1u);
  lxmf::LxmfMessage resumed = run.manager().router.pending_outbound[0];
  EXPECT_EQ(lxmf::pack_lxmf_message(resumed), sent);

  const rns::crypto::Key32 key = run.identity.signing_key()->public_key();
  for (const bool stamped : {false, true}) {
    SCOPED_TRACE(stamped ? "with a stamp" : "without a stamp");
    if (stamped) resumed.stamp = base::ByteVec(32, 0x5a);
    auto packed = lxmf::pack_lxmf_message(resumed);
    ASSERT_TRUE(packed);
    auto received = lxmf::unpack_lxmf_message(*packed);
    ASSERT_TRUE(received);
    EXPECT_EQ(base::to_hex(*received->hash), id);
    EXPECT_EQ(received->stamp.has_value(), stamped);
    EXPECT_EQ(check_inbound_signature(key, *received), SignatureCheck::Valid);
  }
}

// The outbox holds only what this program wrote there: a FIFO under a message id's name is not
// waited on, a link to a device is not followed, and both go as unreadable entries do.
TEST(Outbox, AFifoOrALinkUnderAMessageIdIsDroppedAndTheQueueStillResumes) {
  Restarts run;
  const std::string kept = run.send("kept");
  const fs::path dir = outbox_dir(run.manager().lxmf_dir);
  const std::string fifo(64, 'e');
  const std::string link(64, 'd');
  ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / link);
  base::log::Capture cap;
  EXPECT_TRUE(run.restart().empty());
  ASSERT_EQ(run.manager().router.pending_outbound.size(), 1u);
  EXPECT_EQ(base::to_hex(*run.manager().router.pending_outbound[0].hash), kept);
  EXPECT_EQ(run.files(), std::vector<std::string>{kept});
  EXPECT_EQ(cap.count("unreadable outbox entry removed"), 2u);
  EXPECT_EQ(cap.count("file not read back: it is not what this program wrote there"), 2u);
}

}  // namespace
}  // namespace corvanta::runtime::outbox_test

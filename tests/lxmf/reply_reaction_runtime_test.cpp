// Replies and reactions between messenger runtimes joined over loopback TCP through a
// corvanta-node transport, each with its own corvanta.db, called by name through each runtime's
// dispatcher: B files A's reply under the message it already holds, and A's reactions appear and
// disappear at both ends. Then hostile chat fields from a peer, straight into a runtime.

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/reaction.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-runtime/inbound/handler.hpp"
#include "corvanta-runtime/inbound/links.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-crypto/crypto.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace reply_reaction_runtime_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::LoopbackHub;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
namespace rt = corvanta::runtime;

// The id A's page picks for its first message. The reply names its target by this id, while both
// databases are expected to hold the msg_id the send returned, so the test fails if A does not
// translate one into the other.
constexpr const char* kClientId = "out_0123456789abcdef0123456789abcdef";
// Each wait over the hub, within real time generous for a loaded machine.
constexpr std::chrono::seconds kWait = 120s;

// A runtime on the hub with the send and reaction commands behind a dispatcher of its own.
using Side = corvanta::harness::CommandRuntime;

// Builds a fresh list at each call, so A and B each own their wrappers. The reaction wrappers are
// moved out of the temporary that the range-for keeps alive until the loop ends.
std::vector<corvanta::commands::CommandWrapper> commands() {
  std::vector<corvanta::commands::CommandWrapper> wrappers = corvanta::commands::send_commands();
  for (auto& wrapper : corvanta::commands::reaction_commands()) wrappers.push_back(std::move(wrapper));
  return wrappers;
}

// "reply_to_id|reply_to_preview|content" of the row, "" without one.
std::string reply_row(RuntimeFixture& fx, const std::string& id, const std::string& direction) {
  auto conn = fx.db().get();
  // In SQL, || gives NULL when any operand is NULL, so such a row would read as "" just like a
  // missing one. The waits for a plain message therefore rely on its reply columns holding empty
  // text; it then reads "||are you there?".
  auto stmt = (*conn)->prepare(
      "SELECT reply_to_id || '|' || reply_to_preview || '|' || content FROM messages WHERE id = ?1 AND direction = ?2");
  stmt->bind(1, id).bind(2, direction);
  // A failed step counts as no row, so a caller that polls simply tries again until its own
  // time-out.
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

// "sender|emoji" of every reaction on `message_id`.
std::vector<std::string> reactions(RuntimeFixture& fx, const std::string& message_id) {
  auto conn = fx.db().get();
  // The order by rowid gives the rows a fixed order, so tests can compare whole lists.
  auto stmt = (*conn)->prepare("SELECT sender || '|' || emoji FROM reactions WHERE message_id = ?1 ORDER BY rowid");
  stmt->bind(1, message_id);
  std::vector<std::string> out;
  while (stmt->step().value_or(false)) out.push_back(stmt->column_text(0).value_or(""));
  return out;
}

// The "reaction_update" payloads for `message_id`, as "sender|emoji" lists.
std::vector<std::vector<std::string>> updates(RuntimeFixture& fx, const std::string& message_id) {
  // One inner list per event. An event that reports no reactions left adds an empty list, so {{}}
  // means "told that none remain" and {} means "no event at all"; the remove step depends on that
  // difference.
  std::vector<std::vector<std::string>> out;
  for (const auto& e : fx.emitter().named("reaction_update")) {
    if (e.payload["message_id"] != message_id) continue;
    std::vector<std::string> list;
    for (const auto& r : e.payload["reactions"]) {
      list.push_back(r["sender"].get<std::string>() + "|" + r["emoji"].get<std::string>());
    }
    out.push_back(std::move(list));
  }
  return out;
}

// Runs in strict sequence: B must hold the original before A replies to it, and the reactions then
// target that same original. The waits are ASSERTs because each later part needs the message
// before it.
TEST(ReplyReactionRuntime, BFilesTheReplyUnderItsMessageAndReactionsMeetAtBothEnds) {
  LoopbackHub hub;
  Side& a = hub.add("A", {.commands = commands()});
  Side& b = hub.add("B", {.commands = commands()});
  // A fatal failure inside join only leaves join itself; this wrapper ends the test too, before
  // anything is sent between sides that never met.
  ASSERT_NO_FATAL_FAILURE(hub.join(a, b, kWait, kWait));

  const Answer first = hub.invoke(a, "send_lxmf_message",
                              json{{"args", {{"dest_hash", b.delivery_hex()}, {"content", "are you there?"},
                                             {"client_msg_id", kClientId}}}},
                              kWait);
  // The answer is parsed only once it is known to be resolved, because a rejected command need not
  // carry a msg_id.
  ASSERT_TRUE(first.resolved) << first.json;
  const std::string original = json::parse(first.json)["msg_id"];
  ASSERT_TRUE(hub.run_until([&] { return !reply_row(*b.fx, original, "inbound").empty(); }, kWait));

  // The page still knows its message by the client id it chose.
  const Answer second =
      hub.invoke(a, "send_lxmf_reply",
             json{{"args", {{"dest_hash", b.delivery_hex()}, {"content", "still here"}, {"reply_to_id", kClientId},
                            {"reply_to_preview", "are you there?"}, {"client_msg_id", "out_r"}}}},
             kWait);
  ASSERT_TRUE(second.resolved) << second.json;
  const std::string reply = json::parse(second.json)["msg_id"];
  // The first part is the msg_id of the original, not kClientId: A replaced the page's id before
  // filing the row. B's row below must match it exactly, which shows that the replaced id is also
  // the one that travelled.
  EXPECT_EQ(reply_row(*a.fx, reply, "outbound"), original + "|are you there?|still here");
  ASSERT_TRUE(hub.run_until([&] { return !reply_row(*b.fx, reply, "inbound").empty(); }, kWait));
  EXPECT_EQ(reply_row(*b.fx, reply, "inbound"), original + "|are you there?|still here");

  // Reactions: A's own row and event at once, B's when the message arrives.
  const std::string thumbs = "\U0001F44D";
  // Both ends name the sender by A's delivery hash, so one expected string serves for A's own row
  // and for B's copy.
  const std::string from_a = a.delivery_hex() + "|" + thumbs;
  struct Step {
    std::string name;
    std::string action;
    std::vector<std::string> rows;  // at both ends afterwards
  };
  // The second add must leave a single row, not two, yet still produce an event at both ends. The
  // remove leaves no rows and one event with an empty list.
  const std::vector<Step> steps{{"add", "add", {from_a}}, {"the same again", "add", {from_a}},
                                {"remove", "remove", {}}};
  for (const auto& step : steps) {
    // Without clearing, the event of the step before would satisfy the wait on B at once, and the
    // checks for exactly one update would count old ones.
    a.fx->emitter().clear();
    b.fx->emitter().clear();
    // This command takes its arguments by position: destination, message id, emoji, action. The
    // send commands above take theirs by name.
    const Answer answer = hub.invoke(a, "send_reaction",
                                 json{{"args", json::array({b.delivery_hex(), original, thumbs, step.action})}},
                                 kWait);
    EXPECT_EQ(answer, (Answer{true, "null"})) << step.name;
    // A is checked without a wait, so its row and its event must both exist by the time the
    // command has answered.
    EXPECT_EQ(reactions(*a.fx, original), step.rows) << step.name;
    EXPECT_EQ(updates(*a.fx, original), (std::vector<std::vector<std::string>>{step.rows})) << step.name;
    ASSERT_TRUE(hub.run_until([&] { return !updates(*b.fx, original).empty(); }, kWait)) << step.name;
    // B's rows are read as soon as its event is seen, so this relies on the row being changed
    // before the event goes out.
    EXPECT_EQ(reactions(*b.fx, original), step.rows) << step.name;
    EXPECT_EQ(updates(*b.fx, original), (std::vector<std::vector<std::string>>{step.rows})) << step.name;
  }
  // A reaction is no message: neither end keeps a row for it.
  auto count = [](RuntimeFixture& fx) {
    auto conn = fx.db().get();
    auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages");
    (void)stmt->step();
    // The -1 keeps a failed read apart from an empty table.
    return stmt->column_int(0).value_or(-1);
  };
  // The two rows are the original and the reply; the three reaction steps add none.
  EXPECT_EQ(count(*a.fx), 2);
  EXPECT_EQ(count(*b.fx), 2);
}

// A random MessagePack value of any type and size, written by msgpack-cxx itself.
class HostileValues {
 public:
  // All choices come from this one generator, so the same seed and the same order of calls give
  // the same values again with the same standard library. Adding or moving a draw changes
  // everything after it.
  explicit HostileValues(uint32_t seed) : rng_(seed) {}

  std::string value(int depth = 0) {
    msgpack::sbuffer out;
    msgpack::packer<msgpack::sbuffer> p(out);
    write(p, depth);
    return std::string(out.data(), out.size());
  }
  // A chat record: a map whose keys are the record's own, with values of any type.
  std::string chat_record() {
    msgpack::sbuffer out;
    msgpack::packer<msgpack::sbuffer> p(out);
    static const char* const kKeys[] = {"kind", "target", "preview", "emoji", "action", "target_sender"};
    const uint32_t n = pick(7);
    p.pack_map(n);
    for (uint32_t i = 0; i < n; ++i) {
      // Keys are drawn with repetition, so a record may hold the same key twice and lack others;
      // with n at 0 it is an empty map.
      p.pack(std::string(kKeys[pick(6)]));
      // About a third of the values are one of two fixed words, whatever key they follow, so some
      // records pair "kind" with "reaction" or "reply" while the others hold any type there.
      if (pick(3) == 0) {
        p.pack(std::string(pick(2) ? "reaction" : "reply"));
      } else {
        write(p, 1);
      }
    }
    return std::string(out.data(), out.size());
  }
  // Gives 0 to n - 1. n must be at least 1: for 0 the upper bound would wrap to the largest
  // uint32_t.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  // Every byte value can occur, so the result may contain NULs and need not be valid UTF-8, even
  // where it is later packed as a string.
  std::string bytes(size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(pick(256));
    return out;
  }

 private:
  // Mixes exact hash lengths with sizes on both sides of MessagePack's length encodings: pick(300)
  // passes 255, where one length byte no longer suffices, and 65536 and up need a four-byte
  // length.
  size_t size() {
    switch (pick(6)) {
      case 0: return 0;
      case 1: return 32;
      case 2: return 16;
      case 3: return pick(300);
      case 4: return 65536 + pick(16);
      default: return pick(40);
    }
  }
  void write(msgpack::packer<msgpack::sbuffer>& p, int depth) {
    // Cases 9 to 11 nest, and pick(9) cannot reach them. A container can thus open at depth 0 to
    // 3, and whatever is written at depth 4 is a leaf, which ends the recursion.
    switch (depth > 3 ? pick(9) : pick(12)) {
      case 0: p.pack_nil(); break;
      case 1: p.pack(pick(2) == 1); break;
      case 2: p.pack(static_cast<int64_t>(rng_())); break;
      case 3: p.pack(static_cast<uint64_t>(rng_()) << 32); break;
      case 4: p.pack_double(1.0 / (pick(3) + 0.0)); break;  // inf among them
      case 5: p.pack_float(0.5f); break;
      case 6: {
        const std::string text = pick(2) ? bytes(size()) : std::string(size(), 'a');
        p.pack_str(static_cast<uint32_t>(text.size()));
        p.pack_str_body(text.data(), static_cast<uint32_t>(text.size()));
        break;
      }
      case 7: {
        const std::string raw = bytes(size());
        p.pack_bin(static_cast<uint32_t>(raw.size()));
        p.pack_bin_body(raw.data(), static_cast<uint32_t>(raw.size()));
        break;
      }
      case 8: p.pack_ext(1, 5); p.pack_ext_body("abcde", 5); break;
      case 9: {
        const uint32_t n = pick(4);
        p.pack_array(n);
        for (uint32_t i = 0; i < n; ++i) write(p, depth + 1);
        break;
      }
      case 10: {
        const uint32_t n = pick(4);
        p.pack_map(n);
        for (uint32_t i = 0; i < n; ++i) {
          // Half of the keys are the loop index, the others any value at all, so arrays, maps and
          // nil turn up as map keys.
          if (pick(2)) {
            p.pack(i);
          } else {
            write(p, depth + 1);
          }
          write(p, depth + 1);
        }
        break;
      }
      default: {
        // Nested 1024 deep: a reader that recurses without a limit runs off its stack.
        for (int i = 0; i < 1024; ++i) p.pack_array(1);
        // Each array header promises one element, which is the next array; this nil is the element
        // of the innermost one. Without it the value would end short and be refused as truncated,
        // not for its depth.
        p.pack_nil();
        break;
      }
    }
  }
  std::mt19937 rng_;
};

// A packed message from an unknown sender: the signature cannot be checked, so it is kept unverified.
base::ByteVec packed_message(const base::Hash16& to, const base::Hash16& from, const std::string& content,
                             const std::vector<std::pair<uint8_t, std::string>>& fields) {
  // The layout is 16 bytes of destination, 16 of sender and 64 of signature, so the MessagePack
  // body starts at offset 96.
  base::ByteVec out(to.begin(), to.end());
  out.insert(out.end(), from.begin(), from.end());
  const auto signature = rns::crypto::random_bytes(64);
  out.insert(out.end(), signature.begin(), signature.end());
  // The field values are written as given, whatever they hold.
  msgpack::sbuffer body;
  msgpack::packer<msgpack::sbuffer> q(body);
  // The four elements are the timestamp, an empty bin, the content and the field map. The map
  // comes last so that its pairs can be appended as raw bytes after the packer has written the
  // header.
  q.pack_array(4);
  q.pack_double(1'700'000'000.5);
  q.pack_bin(0);
  q.pack_bin(static_cast<uint32_t>(content.size()));
  q.pack_bin_body(content.data(), static_cast<uint32_t>(content.size()));
  q.pack_map(static_cast<uint32_t>(fields.size()));
  std::string text(body.data(), body.size());
  for (const auto& [id, value] : fields) {
    msgpack::sbuffer key;
    // The key takes its shortest form: 0x30 is one byte, while 0xFB is above 127 and takes a
    // prefix byte as well.
    msgpack::pack(key, id);
    text.append(key.data(), key.size());
    text += value;
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Wraps bytes that may themselves be packed MessagePack, so the reader of the message sees one
// opaque bin and the content has to be unpacked separately.
std::string as_bin(const std::string& raw) {
  msgpack::sbuffer out;
  msgpack::packer<msgpack::sbuffer> p(out);
  p.pack_bin(static_cast<uint32_t>(raw.size()));
  p.pack_bin_body(raw.data(), static_cast<uint32_t>(raw.size()));
  return std::string(out.data(), out.size());
}

size_t scalar_count(const std::string& text) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). The thumbs-up emoji
  // is F0 9F 91 8D, four bytes, and counts as 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(ReplyReactionRuntime, HostileChatFieldsFromAPeerNeverCrashAndStoreOnlyBoundedValues) {
  constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";
  constexpr const char* kLxmfHash = "00112233445566778899aabbccddeeff";
  RuntimeFixture b;
  b.activate_identity(kIdentity, kLxmfHash);
  b.install_manager(kIdentity, kLxmfHash);
  base::Hash16 own{};
  {
    std::lock_guard lock(b.state().lxmf.mutex);
    // The hash is copied out under the lock, and the block ends before any message is dispatched,
    // so the mutex is not held while the runtime works.
    own = b.state().lxmf.value->delivery_destination_hash;
  }
  // A new seed each run widens the cover over time, and the trace puts it beside any failed check.
  // It governs the fields only: senders and signatures come from the crypto library's random
  // bytes.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  HostileValues values(seed);
  const std::vector<uint8_t> ids{0x30, 0x31, 0x40, 0xFB, 0xFC};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<uint8_t, std::string>> fields;
    for (uint8_t id : ids) {
      // Each field is, with equal chance, absent, any value, a bin shaped for its id, or a bin of
      // plain random bytes. A given protocol name thus meets a chat record in 1/8 * 1/4 = 1/32 of
      // the rounds, about 9 of 300.
      switch (values.pick(4)) {
        case 0: break;  // absent
        case 1: fields.emplace_back(id, values.value()); break;
        case 2:
          if (id == 0xFB) {
            fields.emplace_back(id, as_bin(values.pick(2) ? "corvanta.chat.v2" : "corvanta.chat.v1"));
          } else if (id == 0xFC) {
            fields.emplace_back(id, as_bin(values.chat_record()));
          } else {
            fields.emplace_back(id, as_bin(values.value()));
          }
          break;
        // About half of these are exactly 32 bytes, the length of a real target, and the others 0
        // to 69.
        default: fields.emplace_back(id, as_bin(values.bytes(values.pick(2) ? 32 : values.pick(70)))); break;
      }
    }
    base::Hash16 from{};
    const auto random = rns::crypto::random_bytes(16);
    std::copy(random.begin(), random.end(), from.begin());
    auto packed = packed_message(own, from, "round " + std::to_string(round), fields);
    b.drive(rt::dispatch_inbound_lxmf(std::move(packed), rt::InboundLink{}, b.state_ptr()));
  }
  // Ten megabytes in a bin where a 32-byte target belongs, and a map where a bin belongs.
  {
    base::Hash16 from{};
    from[0] = 7;
    msgpack::sbuffer map;
    msgpack::pack(map, std::map<int, int>{{0, 1}});
    // The content "large" is the key by which the last query finds this message among the random
    // rounds.
    auto packed = packed_message(own, from, "large", {{0x30, as_bin(std::string(10 << 20, 'x'))},
                                                      {0x31, std::string(map.data(), map.size())}});
    b.drive(rt::dispatch_inbound_lxmf(std::move(packed), rt::InboundLink{}, b.state_ptr()));
  }

  auto conn = b.db().get();
  auto stmt = (*conn)->prepare("SELECT reply_to_id, reply_to_preview, content FROM messages");
  size_t stored = 0;
  while (stmt->step().value_or(false)) {
    ++stored;
    // Limits are counted in characters, not bytes, so 128 of them may take up to 512 bytes in
    // UTF-8.
    EXPECT_LE(scalar_count(stmt->column_text(0).value_or("")), 128u);
    EXPECT_LE(scalar_count(stmt->column_text(1).value_or("")), 200u);
  }
  // Without this the loop above would pass on an empty table, having checked nothing.
  EXPECT_GT(stored, 0u);
  auto kept = (*conn)->prepare("SELECT message_id, emoji FROM reactions");
  while (kept->step().value_or(false)) {
    EXPECT_LE(scalar_count(kept->column_text(0).value_or("")), 128u);
    EXPECT_LE(scalar_count(kept->column_text(1).value_or("")), 16u);
  }
  auto large = (*conn)->prepare("SELECT length(reply_to_id) FROM messages WHERE content = 'large'");
  // The row must exist: an oversized or mistyped reply field may cost the message its reply, but
  // not its delivery.
  ASSERT_TRUE(large->step().value_or(false));
  EXPECT_LE(large->column_int(0).value_or(-1), 128);
}

}  // namespace
}  // namespace reply_reaction_runtime_test

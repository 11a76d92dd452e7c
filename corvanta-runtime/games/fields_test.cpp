/*
 * Feeds built, malformed and mutated field bytes through game_field_values and the protocol's
 * envelope extraction. EnvelopeSpec writes the envelope map, with_fields puts it and the tag into
 * a message, and the local find_game_envelope reduces the extraction to an envelope or nothing.
 * The tests then ask for the exact values, for a refusal, or just for a return without a crash.
 */
#include "corvanta-runtime/games/fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/msgpack/writer.hpp"
#include "lxmf-core/message.hpp"

namespace corvanta::runtime::games_fields_test {
namespace {

base::ByteVec packed_text(std::string_view text) {
  base::RecordWriter w;
  w.text(text);
  return w.take();
}

// An envelope map with the five keys; `edit` changes the writer's choices per key.
struct EnvelopeSpec {
  // build() takes the pair count from this list, so removing a key still gives a consistent,
  // shorter map.
  std::vector<std::string> keys{"a", "c", "s", "p", "n"};
  // Must write exactly one value per call; none or two would shift the pairs that follow and test
  // a broken map instead of the intended one.
  std::function<void(base::RecordWriter&, const std::string&)> value = [](base::RecordWriter& w,
                                                                          const std::string& key) {
    if (key == "a") w.text("chess.1");
    else if (key == "c") w.text("move");
    else if (key == "s") w.text("s1");
    else if (key == "p") w.map(1).text("uci").text("e2e4");
    else w.bin(std::vector<uint8_t>(8, 7));
  };
  base::ByteVec build() const {
    base::RecordWriter w;
    w.map(keys.size());
    for (const auto& k : keys) {
      w.text(k);
      value(w, k);
    }
    return w.take();
  }
};

// Each field as a received message holds it: in place when its bytes are one MessagePack value
// the message format accepts, else as a bin of the bytes.
void set_field(lxmf::LxmfMessage& m, uint8_t id, const base::ByteVec& bytes) {
  // Bytes that are not one acceptable value still get into the message, as a bin, so the malformed
  // cases reach the extraction instead of failing here.
  if (!lxmf::set_msgpack_field(m, id, bytes)) lxmf::set_message_field(m, id, bytes);
}

lxmf::LxmfMessage with_fields(std::optional<base::ByteVec> tag, std::optional<base::ByteVec> meta) {
  lxmf::LxmfMessage m;
  if (tag) set_field(m, kibu::kFieldCustomType, *tag);
  if (meta) set_field(m, kibu::kFieldCustomMeta, *meta);
  return m;
}

// A local helper that goes through game_field_values and the kibu extraction, not the function
// declared in envelope.hpp. It drops the reason for a refusal, so a test that needs the reason
// calls the extraction itself.
std::optional<kibu::GameEnvelope> find_game_envelope(const lxmf::LxmfMessage& message) {
  auto extracted = kibu::extract_game_envelope(game_field_values(message));
  auto* envelope = std::get_if<kibu::GameEnvelope>(&extracted);
  return envelope ? std::optional(*envelope) : std::nullopt;
}

TEST(GameEnvelope, WellFormedEnvelopeIsFound) {
  const auto meta = EnvelopeSpec{}.build();
  auto envelope = find_game_envelope(with_fields(packed_text("kibu.v1"), meta));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->at("a"), kibu::Value("chess.1"));
  EXPECT_EQ(envelope->at("c"), kibu::Value("move"));
  EXPECT_EQ(envelope->at("s"), kibu::Value("s1"));
  EXPECT_EQ(kibu::value_to_string_map(envelope->at("p")), (kibu::TextMap{{"uci", kibu::Value("e2e4")}}));
  EXPECT_EQ(envelope->at("n"), kibu::Value(kibu::Binary{base::ByteVec(8, 7)}));
  // Only the sizes are compared, which leaves the key order of the new encoding open.
  EXPECT_EQ(kibu::encode_envelope(*envelope).size(), meta.size());
  // The same map's encoding inside a bin is no envelope, nor is a marker sent as a bin.
  lxmf::LxmfMessage wrapped = with_fields(packed_text("kibu.v1"), std::nullopt);
  // Overwrites nothing: the message was built without this field, so the map's bytes exist in it
  // only as a bin.
  lxmf::set_message_field(wrapped, kibu::kFieldCustomMeta, meta);
  EXPECT_EQ(kibu::extract_game_envelope(game_field_values(wrapped)),
            kibu::Extraction(kibu::EnvelopeProblem{"FIELD_CUSTOM_META is not a map"}));
  lxmf::LxmfMessage bin_marker = with_fields(std::nullopt, meta);
  lxmf::set_message_field(bin_marker, kibu::kFieldCustomType, packed_text("kibu.v1"));
  EXPECT_FALSE(find_game_envelope(bin_marker));
}

TEST(GameEnvelope, MalformedEnvelopesAreOrdinaryMessages) {
  auto without = [](std::string key) {
    EnvelopeSpec spec;
    std::erase(spec.keys, key);
    return spec.build();
  };
  auto replacing = [](std::string key, std::function<void(base::RecordWriter&)> write) {
    EnvelopeSpec spec;
    // The default writer is copied before spec.value is replaced; calling spec.value from inside
    // the new function would call itself.
    auto base_value = spec.value;
    spec.value = [=](base::RecordWriter& w, const std::string& k) {
      if (k == key) write(w);
      else base_value(w, k);
    };
    return spec.build();
  };
  base::RecordWriter int_key;
  // Six pairs: the integer key 1 and the five usual keys. The envelope would be complete without
  // the first, so the refusal is due to that key.
  int_key.map(6).u64(1).text("x");
  for (std::string k : {"a", "c", "s", "p"}) int_key.text(k).text(k == "a" ? "chess.1" : "v");
  int_key.text("n").bin(std::vector<uint8_t>(8, 0));
  base::RecordWriter list;
  list.array(1).text("a");

  struct Case {
    const char* name;
    std::optional<base::ByteVec> tag;
    std::optional<base::ByteVec> meta;
  };
  // The raw tag shows the fallback of set_field: its seven ASCII bytes each decode as a small
  // integer, so they are not one value and are stored as a bin. The byte 0xc1 is one that
  // MessagePack leaves unused.
  const Case cases[] = {
      {"no tag", std::nullopt, EnvelopeSpec{}.build()},
      {"another tag", packed_text("corvanta.chat.v1"), EnvelopeSpec{}.build()},
      {"tag as raw text", base::ByteVec{'k', 'i', 'b', 'u', '.', 'v', '1'}, EnvelopeSpec{}.build()},
      {"meta missing", packed_text("kibu.v1"), std::nullopt},
      {"meta a list", packed_text("kibu.v1"), list.take()},
      {"meta with a non-text key", packed_text("kibu.v1"), int_key.take()},
      {"meta not MessagePack", packed_text("kibu.v1"), base::ByteVec{0xc1}},
      {"no a", packed_text("kibu.v1"), without("a")},
      {"no c", packed_text("kibu.v1"), without("c")},
      {"no s", packed_text("kibu.v1"), without("s")},
      {"no p", packed_text("kibu.v1"), without("p")},
      {"no n", packed_text("kibu.v1"), without("n")},
      {"a not text", packed_text("kibu.v1"), replacing("a", [](auto& w) { w.u64(1); })},
      {"a without a dot", packed_text("kibu.v1"), replacing("a", [](auto& w) { w.text("chess"); })},
      {"n of 7 bytes", packed_text("kibu.v1"), replacing("n", [](auto& w) { w.bin(std::vector<uint8_t>(7, 1)); })},
      {"n of 9 bytes", packed_text("kibu.v1"), replacing("n", [](auto& w) { w.bin(std::vector<uint8_t>(9, 1)); })},
      {"n as text", packed_text("kibu.v1"), replacing("n", [](auto& w) { w.text("12345678"); })},
  };
  for (const auto& c : cases) EXPECT_FALSE(find_game_envelope(with_fields(c.tag, c.meta))) << c.name;
}

TEST(GameEnvelope, HostileFieldMapsNeverCrash) {
  // Nesting at and beyond the decoder's limit, under "p".
  for (size_t depth : {1000u, 1022u, 1023u, 1024u, 1025u, 1100u}) {
    EnvelopeSpec spec;
    spec.value = [depth, base_value = spec.value](base::RecordWriter& w, const std::string& k) {
      if (k != "p") return base_value(w, k);
      // Each array(1) opens one more level, and the nil closes the innermost one. The envelope map
      // adds a level around them.
      for (size_t i = 0; i < depth; ++i) w.array(1);
      w.nil();
    };
    auto found = find_game_envelope(with_fields(packed_text("kibu.v1"), spec.build()));
    // Just the two outer depths have a fixed result. The four values near 1024 have to return,
    // with either answer.
    if (depth == 1000) {
      EXPECT_TRUE(found);
    }
    if (depth == 1100) {
      EXPECT_FALSE(found);  // deeper than the decoder goes: an ordinary message
    }
  }
  // A map claiming far more pairs than it holds.
  base::ByteVec huge{0xdf, 0x7f, 0xff, 0xff, 0xff, 0xa1, 'a'};
  // The header 0xdf announces 0x7fffffff, or 2,147,483,647 pairs, but the data ends after a
  // one-letter key. The decoder has to refuse it by the bytes present and not trust the count.
  EXPECT_FALSE(find_game_envelope(with_fields(packed_text("kibu.v1"), huge)));

  // Every value type for every key, and random mutations of a good envelope.
  const std::vector<std::function<void(base::RecordWriter&)>> values = {
      [](auto& w) { w.nil(); },          [](auto& w) { w.boolean(true); },   [](auto& w) { w.u64(7); },
      [](auto& w) { w.integer(-7); },    [](auto& w) { w.f64(1.5); },        [](auto& w) { w.text("x.y"); },
      [](auto& w) { w.bin(std::vector<uint8_t>(8, 1)); }, [](auto& w) { w.array(0); },
      [](auto& w) { w.map(0); },         [](auto& w) { w.ext(1, std::vector<uint8_t>{1}); },
  };
  for (std::string key : {"a", "c", "s", "p", "n"}) {
    for (const auto& write : values) {
      EnvelopeSpec spec;
      // The reference captures hold because spec is built and dropped within the same iteration,
      // while the copied default writer belongs to the function itself.
      spec.value = [&, base_value = spec.value](base::RecordWriter& w, const std::string& k) {
        if (k == key) write(w);
        else base_value(w, k);
      };
      auto found = find_game_envelope(with_fields(packed_text("kibu.v1"), spec.build()));
      // When an envelope with a replaced "c", "s" or "p" is accepted, the value must come out
      // unchanged. The same value is written and decoded alone to get the expected one.
      if (found && key != "a" && key != "n") {
        base::RecordWriter w;
        write(w);
        EXPECT_EQ(found->at(key), *kibu::decode_value(w.take()));
      }
    }
  }
  // The fixed seed gives the same 2000 inputs on each run, so a crash can be repeated.
  std::mt19937 rng(44);
  const auto good = EnvelopeSpec{}.build();
  for (int i = 0; i < 2000; ++i) {
    auto mutated = good;
    // One to four bytes are overwritten. An edit may hit the same place twice or write the byte
    // already there, so the result can still be a good envelope and no answer is asserted.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) mutated[rng() % mutated.size()] = static_cast<uint8_t>(rng());
    // About a third of the inputs are also cut, to a length from 0 to one byte short of the whole.
    if (rng() % 3 == 0) mutated.resize(rng() % mutated.size());
    (void)find_game_envelope(with_fields(packed_text("kibu.v1"), mutated));
  }
}

}  // namespace
}  // namespace corvanta::runtime::games_fields_test

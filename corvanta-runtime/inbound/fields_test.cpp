/*
 * Checks the field readers, file naming and attachment storage against hand-built messages, and
 * the notification text made for a message. Most tests run a table of cases whose label or input
 * is printed on failure, so a broken rule can be found by its row. Messages are assembled in
 * memory through two small setters, one for MessagePack values and one for plain bytes, while the
 * storage test works on real files in a temporary folder. The last test feeds random and oversized
 * fields to the readers and passes if they return.
 */
#include "corvanta-runtime/inbound/fields.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/child_cost_testing.hpp"
#include "base/file.hpp"
#include "base/msgpack/writer.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/inbound/store.hpp"
#include "corvanta-runtime/inbound/text.hpp"

namespace corvanta::runtime {
namespace {

using base::RecordWriter;

// 32 bytes is the one binary length the readers accept as a hash; its hex form has 64 characters.
const base::ByteVec kId(32, 0xAB);
const std::string kIdHex = base::to_hex(kId);

base::ByteVec bytes(std::string_view text) { return base::ByteVec(text.begin(), text.end()); }

// A message with the fields `build` sets, as the unpacker would have stored them.
lxmf::LxmfMessage with_fields(const std::function<void(lxmf::LxmfMessage&)>& build, std::string content = "") {
  lxmf::LxmfMessage m;
  m.content = std::move(content);
  build(m);
  return m;
}
// Takes a value already in MessagePack, as decoded_field expects to parse it. The field setter
// below passes plain bytes, the form in which markers, reply targets and previews are sent here.
void encoded(lxmf::LxmfMessage& m, uint8_t key, RecordWriter w) { (void)lxmf::set_msgpack_field(m, key, w.take()); }
void raw(lxmf::LxmfMessage& m, uint8_t key, base::ByteSpan b) { lxmf::set_message_field(m, key, b); }

TEST(InboundFieldsTest, ClassificationTakesTheFirstFormThatMatches) {
  // The same hash in capitals, to show that hex text sent by a peer is brought to the lower-case
  // form.
  const std::string upper_hex = [] {
    std::string s = kIdHex;
    for (auto& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }();
  struct Case {
    const char* name;
    lxmf::LxmfMessage message;
    InboundAnnotation expected;
  };
  // The rows follow the order in which the classifier tries its forms, and several pair a broken
  // field with a valid one to show which of them still counts.
  const Case cases[] = {
      {"compact reaction",
       with_fields([](auto& m) { encoded(m, kFieldReaction, std::move(RecordWriter().map(2).u64(0).bin(kId).u64(1).text("👍"))); }),
       InboundReaction{kIdHex, "👍", "add"}},
      {"compact reaction with upper-case hex text",
       with_fields([&](auto& m) {
         encoded(m, kFieldReaction, std::move(RecordWriter().map(2).u64(0).text(upper_hex).u64(1).text("x")));
       }),
       InboundReaction{kIdHex, "x", "add"}},
      {"compact reaction with empty emoji",
       with_fields([](auto& m) { encoded(m, kFieldReaction, std::move(RecordWriter().map(2).u64(0).bin(kId).u64(1).text(""))); }),
       std::monostate{}},
      {"malformed 0x40 masks a valid reply",
       with_fields([](auto& m) {
         // A bare number is valid MessagePack but no map, so there is no reaction; the field's
         // presence still keeps the reply below from being read.
         encoded(m, kFieldReaction, std::move(RecordWriter().u64(5)));
         raw(m, kFieldReplyTarget, kId);
         raw(m, kFieldReplyPreview, bytes("preview"));
       }),
       std::monostate{}},
      {"malformed 0x40 still lets the chat extension through",
       with_fields([](auto& m) {
         // The same broken reaction, but the custom type is looked at after both the reaction and
         // the reply branch, so it gets its turn.
         encoded(m, kFieldReaction, std::move(RecordWriter().u64(5)));
         raw(m, kFieldCustomType, bytes("corvanta.chat.v2"));
         encoded(m, kFieldCustomData,
                 std::move(RecordWriter().map(2).text("kind").text("reply").text("target").bin(kId)));
       }),
       InboundReply{std::nullopt, kIdHex, ""}},
      {"reply fields",
       with_fields([](auto& m) {
         // These two fields have no place for a sender, hence the empty target_sender in the
         // expected reply.
         raw(m, kFieldReplyTarget, kId);
         raw(m, kFieldReplyPreview, bytes("earlier"));
       }),
       InboundReply{std::nullopt, kIdHex, "earlier"}},
      {"31-byte reply target", with_fields([](auto& m) { raw(m, kFieldReplyTarget, base::ByteVec(31, 1)); }),
       std::monostate{}},
      {"v2 target as text is refused",
       with_fields([](auto& m) {
         // v2 wants the hash as a 32-byte binary, so even correct hex text is no target.
         raw(m, kFieldCustomType, bytes("corvanta.chat.v2"));
         encoded(m, kFieldCustomData,
                 std::move(RecordWriter().map(2).text("kind").text("reply").text("target").text(kIdHex)));
       }),
       std::monostate{}},
      {"v1 target as text is accepted",
       with_fields([](auto& m) {
         // v1 takes any text, which is why "abc" passes as a sender without being a hash.
         raw(m, kFieldCustomType, bytes("corvanta.chat.v1"));
         encoded(m, kFieldCustomData,
                 std::move(RecordWriter().map(4).text("kind").text("reply").text("target").text(kIdHex).text(
                     "preview").text("p").text("target_sender").text("abc")));
       }),
       InboundReply{"abc", kIdHex, "p"}},
      {"chat reaction without action",
       with_fields([](auto& m) {
         // The map has no "action" entry, so the default "add" is expected; contrast the JSON case
         // below, where an empty action is present and stays empty.
         raw(m, kFieldCustomType, bytes("corvanta.chat.v2"));
         encoded(m, kFieldCustomData,
                 std::move(RecordWriter().map(3).text("kind").text("reaction").text("target").bin(kId).text(
                     "emoji").text("🎉")));
       }),
       InboundReaction{kIdHex, "🎉", "add"}},
      {"JSON reaction keeps an empty action",
       with_fields([](auto& m) { raw(m, kFieldCustomType, bytes("corvanta.reaction")); },
                   R"({"message_id": "m1", "emoji": "👍", "action": ""}  )"),
       InboundReaction{"m1", "👍", ""}},
      {"JSON reaction with trailing text",
       with_fields([](auto& m) { raw(m, kFieldCustomType, bytes("corvanta.reaction")); },
                   R"({"message_id": "m1", "emoji": "👍"} x)"),
       std::monostate{}},
      {"unknown custom type", with_fields([](auto& m) { raw(m, kFieldCustomType, bytes("other")); }),
       std::monostate{}},
  };
  for (const auto& c : cases) {
    // Comparing whole variants checks the kind of annotation and its fields at once.
    EXPECT_EQ(classify_inbound_fields(c.message), c.expected) << c.name;
  }
}

// A reaction's JSON is a few dozen bytes: only content small enough to be one is read as JSON,
// so a long text with the reaction tag costs no more than any text of its length.
TEST(InboundFieldsTest, OnlyContentSmallEnoughToBeAReactionIsReadAsJson) {
  using namespace std::chrono_literals;
  auto tagged = [](std::string content) {
    return with_fields([](auto& m) { raw(m, kFieldCustomType, bytes("corvanta.reaction")); }, std::move(content));
  };
  const std::string reaction = R"({"message_id": "m1", "emoji": "👍"})";
  // JSON allows blanks after the value, so padding changes the size and nothing else. The size
  // asked for must be at least that of the reaction, or the subtraction wraps.
  auto padded = [&](size_t size) { return reaction + std::string(size - reaction.size(), ' '); };
  // The limit is inclusive: 1024 bytes are still parsed, and one more blank makes the same
  // reaction plain text.
  EXPECT_EQ(classify_inbound_fields(tagged(padded(1024))), InboundAnnotation(InboundReaction{"m1", "👍", "add"}));
  EXPECT_EQ(classify_inbound_fields(tagged(padded(1025))), InboundAnnotation());

  // 8388608 opening brackets, each of which would start a nested array if the parser saw them.
  const auto nested = tagged(std::string(8 << 20, '['));
  const auto cost = base::testing::cost_in_child([&] { (void)classify_inbound_fields(nested); });
  // 1 MiB is an eighth of the content, so the bound leaves no room even for one copy of it, let
  // alone a parsed tree.
  EXPECT_LT(cost.peak_growth_bytes, 1u << 20);
  EXPECT_LT(cost.cpu, 50ms) << cost.cpu.count() << " ns";
}

TEST(InboundFieldsTest, HashHexAcceptsOnly32BytesOr64HexCharacters) {
  EXPECT_EQ(hash_hex_from_bytes(kId), kIdHex);
  EXPECT_EQ(hash_hex_from_bytes(bytes(kIdHex)), kIdHex);
  // The right length but not hex: "g" is no digit, so length alone is not enough.
  EXPECT_EQ(hash_hex_from_bytes(bytes(std::string(63, 'a') + "g")), std::nullopt);
  EXPECT_EQ(hash_hex_from_bytes(base::ByteVec(31, 0)), std::nullopt);
}

TEST(InboundFieldsTest, SanitizedFileNames) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  // The two-byte "é" shows that the limit counts bytes: 127 of them take 254, and another would
  // make 256. In the last row ".x" is a 2-byte extension, so the 299 dots before it are cut to
  // 253; in the row above, the 41-byte extension is too long to keep and the cut leaves only dots.
  const Case cases[] = {
      {"../../etc/passwd", "....etcpasswd"},
      {". . ..", std::nullopt},
      {"", std::nullopt},
      {"Résumé (final) ü.pdf", "Résumé final ü.pdf"},
      {"a/b\\c:d*e", "abcde"},
      // Over the name limit: cut between characters, the extension kept.
      {std::string(300, 'x'), std::string(255, 'x')},
      {std::string(300, 'x') + ".pdf", std::string(251, 'x') + ".pdf"},
      {utf8_encode(std::u32string(200, U'\u00E9')), utf8_encode(std::u32string(127, U'\u00E9'))},
      {"." + std::string(300, 'x'), "." + std::string(254, 'x')},
      {"x." + std::string(300, 'x'), "x." + std::string(253, 'x')},
      {std::string(300, '.') + std::string(40, 'x'), std::nullopt},
      {std::string(300, '.') + "x", std::string(254, '.') + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.name), c.expected) << c.name;
  // A name that fits is kept whole, so a stored name always finds its own file again.
  const std::string stored = "1718000000123_" + std::string(241, 'x');
  // 14 bytes of prefix and 241 of "x" make exactly 255, the largest size that is not shortened.
  EXPECT_EQ(sanitize_file_name(stored), stored);
}

TEST(InboundFieldsTest, AttachmentIsTheFirstFileElseTheImage) {
  const base::ByteVec data{1, 2, 3};
  struct Case {
    const char* name;
    lxmf::LxmfMessage message;
    std::optional<std::pair<std::string, AttachmentKind>> expected;
  };
  const Case cases[] = {
      {"two files: the first",
       with_fields([&](auto& m) {
         encoded(m, kFieldFileAttachments,
                 std::move(RecordWriter().array(2).array(2).text("a.txt").bin(data).array(2).text("b.txt").bin(data)));
       }),
       std::pair{std::string("a.txt"), AttachmentKind::File}},
      {"file data as text: nothing, image ignored",
       with_fields([&](auto& m) {
         // The first file has text where a binary is needed. That ends the search, so the valid
         // image set next must not be returned.
         encoded(m, kFieldFileAttachments, std::move(RecordWriter().array(1).array(2).text("a.txt").text("x")));
         encoded(m, kFieldImage, std::move(RecordWriter().array(2).text("image/png").bin(data)));
       }),
       std::nullopt},
      {"image/jpeg",
       with_fields([&](auto& m) { encoded(m, kFieldImage, std::move(RecordWriter().array(2).text("image/jpeg").bin(data))); }),
       std::pair{std::string("image.jpeg"), AttachmentKind::Image}},
      {"mime a number",
       with_fields([&](auto& m) { encoded(m, kFieldImage, std::move(RecordWriter().array(2).u64(3).bin(data))); }),
       std::pair{std::string("image.png"), AttachmentKind::Image}},
      {"mime without slash",
       with_fields([&](auto& m) { encoded(m, kFieldImage, std::move(RecordWriter().array(2).text("jpeg").bin(data))); }),
       std::pair{std::string("image.jpeg"), AttachmentKind::Image}},
      {"file name a number",
       with_fields([&](auto& m) {
         // A number cannot be a name, but the data is good, so the file is kept under the fallback
         // name.
         encoded(m, kFieldFileAttachments, std::move(RecordWriter().array(1).array(2).u64(1).bin(data)));
       }),
       std::pair{std::string("attachment"), AttachmentKind::File}},
  };
  for (const auto& c : cases) {
    auto found = find_inbound_attachment(c.message);
    // Stops the test on a mismatch, so the row's expected value is only read when there is one.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->filename, c.expected->first) << c.name;
    EXPECT_EQ(found->kind, c.expected->second) << c.name;
    EXPECT_EQ(found->data, data) << c.name;
  }
}

TEST(InboundFieldsTest, AttachmentFilesArePrivateAndNeverReplaceEachOther) {
  base::TempDir dir("attachments");
  const auto files = dir.path() / "identities" / "x" / "files";
  const base::ByteVec first{1}, second{2};
  EXPECT_EQ(store_attachment_file(files, 1718000000000, "report.pdf", first), "1718000000000_report.pdf");
  // Same name and same millisecond: the counter goes before the extension, and the read-back below
  // shows the first file kept its own bytes.
  EXPECT_EQ(store_attachment_file(files, 1718000000000, "report.pdf", second), "1718000000000_report_1.pdf");
  // ".." has nothing left but dots, so the stored name falls back to "file".
  EXPECT_EQ(store_attachment_file(files, 1718000000000, "..", second), "1718000000000_file");
  EXPECT_EQ(base::read_file(files / "1718000000000_report.pdf"), first);
  EXPECT_EQ(base::read_file(files / "1718000000000_report_1.pdf"), second);
  struct stat st{};
  ASSERT_EQ(::stat(files.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that cannot be made: nothing stored, and the name the row is to carry.
  auto failed = store_attachment_file(files / "1718000000000_report.pdf" / "sub", 1, "a", first);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stored_name, "1_a");
  // The parent is a regular file, so making the folder fails unnoticed and the error comes from
  // creating the file below it.
  EXPECT_EQ(failed.error().error.os_errno, ENOTDIR);
  // Every counter taken: no name at all rather than another file's.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store_attachment_file(files, 7, "same", first)) << i;
  // The loop used "7_same" and "7_same_1" to "7_same_99", all 100 names, so this call has none
  // left.
  auto exhausted = store_attachment_file(files, 7, "same", first);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().stored_name, "");
}

TEST(InboundFieldsTest, NotificationTitleBodyAndId) {
  const std::string long_text(300, 'x');
  EXPECT_EQ(inbound_notification("", "n", "", false).id, 69130u);
  // The blanks around the text are gone before the cut, or the 120 characters expected below would
  // begin with two of them.
  auto n = inbound_notification("abcd", "Alice", "  " + long_text + "  ", false);
  EXPECT_EQ(n.title, "Message from Alice");
  EXPECT_EQ(n.body, std::string(120, 'x'));
  EXPECT_EQ(n.tag, "lxmf:abcd");
  EXPECT_FALSE(n.game);
  // With the next line this pins the id to 1000 up to 1000999.
  EXPECT_GE(n.id, 1000u);
  EXPECT_LT(n.id, 1001000u);
  EXPECT_EQ(inbound_notification("abcd", "A", "   ", true).body, "New attachment");
  EXPECT_EQ(inbound_notification("abcd", "A", "", false).body, "New message");
  // 119 "x" and "é" are 120 characters but 121 bytes. The "é" stays and the "!" goes, so this
  // limit counts characters, unlike the one for file names.
  EXPECT_EQ(inbound_notification("abcd", "A", std::string(119, 'x') + "é!", false).body,
            std::string(119, 'x') + "é");
}

// Random field maps never crash the readers, whatever nesting, types or lengths they hold.
TEST(InboundFieldsTest, RandomFieldMapsAreReadWithoutFault) {
  // A fixed seed gives the same maps on every run, so a failing round can be repeated.
  std::mt19937 rng(36);
  auto random_bytes = [&](size_t n) {
    base::ByteVec out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
  };
  const uint8_t keys[] = {kFieldFileAttachments, kFieldImage, kFieldTicket, kFieldReplyTarget,
                          kFieldReplyPreview,    kFieldReaction, kFieldCustomType, kFieldCustomData};
  base::ByteVec deep(1024, 0x91);  // 1024 nested one-element arrays
  // A nil as the innermost element completes the nesting, so depth is the only thing wrong with
  // it.
  deep.push_back(0xC0);
  base::ByteVec huge{0xC6, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2};  // a bin claiming 4 GB
  base::ByteVec wide{0xDD, 0xFF, 0xFF, 0xFF, 0xFF};       // an array claiming 4 G items
  for (int round = 0; round < 600; ++round) {
    lxmf::LxmfMessage m;
    // Valid JSON whose members have the wrong types, for rounds in which the marker selects the
    // JSON form.
    m.content = round % 7 == 0 ? R"({"message_id": 1, "emoji": []})" : "x";
    for (uint8_t key : keys) {
      switch (rng() % 6) {
        case 0: break;
        // Written into the map directly as well, so the deep value is there whatever the setter
        // made of it.
        case 1: (void)lxmf::set_msgpack_field(m, key, deep); m.fields[key] = deep; break;
        case 2: m.fields[key] = huge; break;
        case 3: m.fields[key] = wide; break;
        default: m.fields[key] = random_bytes(rng() % 64); break;
      }
      // Chosen apart from the bytes, so field_bytes meets marked fields that are not valid
      // MessagePack as well as unmarked ones.
      if (rng() % 2) m.msgpack_field_keys.insert(key);
    }
    // Random bytes would hardly ever spell a marker, so about a third of the rounds set one to
    // reach the chat and JSON readers.
    if (rng() % 3 == 0) m.fields[kFieldCustomType] = bytes(rng() % 2 ? "corvanta.chat.v2" : "corvanta.reaction");
    (void)classify_inbound_fields(m);
    (void)find_inbound_attachment(m);
  }
}

}  // namespace
}  // namespace corvanta::runtime

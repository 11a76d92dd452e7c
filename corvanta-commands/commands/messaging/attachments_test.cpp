#include "corvanta-commands/commands/messaging/attachments.hpp"

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text/base64.hpp"
#include "base/bytes.hpp"
#include "base/file.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/message.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::attachments_test {
namespace {

using nlohmann::json;
using namespace std::string_literals;

constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";
constexpr const char* kLxmfHash = "00112233445566778899aabbccddeeff";
constexpr const char* kPeer = "fedcba9876543210fedcba9876543210";

TEST(AttachmentFileName, NamesAreCutCleanedAndGivenTheirTypesExtension) {
  struct Case {
    std::string name, mime, fallback, expected;
  };
  const std::string letters300(300, 'r');
  const std::vector<Case> cases{
      {"report.PDF", "", "attachment", "report.PDF"},
      {"photo", "Image/JPEG", "image", "photo.jpg"},
      {"???", "image/png", "image", "image.png"},
      {"  ", "", "attachment", "attachment"},
      {"a.toolongext", "text/plain", "attachment", "a.toolongext.txt"},
      {"notes", "application/x-unlisted", "attachment", "notes"},
      {"file.", " TEXT/PLAIN ", "attachment", "file..txt"},
      {"../../etc/passwd", "", "attachment", "....etcpasswd"},
      {"a/b\\c:d\0e"s, "", "attachment", "abcde"},
      {"..", "", "attachment", ".."},
      {"r\u00e9sum\u00e9 \u6587\u4ef6.odt", "", "attachment", "r\u00e9sum\u00e9 \u6587\u4ef6.odt"},
      {"\xff\xfe.png", "", "image", ".png"},
      {letters300, "", "attachment", letters300.substr(0, 200)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_file_name(c.name, c.mime, c.fallback), c.expected) << c.name;
  }
}

// Fields 5 and 6 of a packed message, read with msgpack-c: [[name, bin]] and [format, bin].
struct WireFields {
  std::optional<std::pair<std::string, base::ByteVec>> file;
  std::optional<std::pair<std::string, base::ByteVec>> image;
};
WireFields read_wire_fields(const base::ByteVec& packed) {
  WireFields out;
  // Destination, source and signature come before the payload.
  const size_t offset = 16 + 16 + 64;
  msgpack::object_handle handle =
      msgpack::unpack(reinterpret_cast<const char*>(packed.data()) + offset, packed.size() - offset);
  const msgpack::object& payload = handle.get();
  EXPECT_EQ(payload.type, msgpack::type::ARRAY);
  const msgpack::object& fields = payload.via.array.ptr[3];
  EXPECT_EQ(fields.type, msgpack::type::MAP);
  auto pair_of = [](const msgpack::object& pair) {
    EXPECT_EQ(pair.via.array.ptr[0].type, msgpack::type::STR);
    EXPECT_EQ(pair.via.array.ptr[1].type, msgpack::type::BIN);
    const auto& bin = pair.via.array.ptr[1].via.bin;
    return std::pair{pair.via.array.ptr[0].as<std::string>(),
                     base::ByteVec(reinterpret_cast<const uint8_t*>(bin.ptr),
                                   reinterpret_cast<const uint8_t*>(bin.ptr) + bin.size)};
  };
  for (uint32_t i = 0; i < fields.via.map.size; ++i) {
    const auto& entry = fields.via.map.ptr[i];
    const uint64_t key = entry.key.as<uint64_t>();
    if (key == 5) {
      EXPECT_EQ(entry.val.via.array.size, 1u);
      out.file = pair_of(entry.val.via.array.ptr[0]);
    } else if (key == 6) {
      EXPECT_EQ(entry.val.via.array.size, 2u);
      out.image = pair_of(entry.val);
    }
  }
  return out;
}

class AttachmentSendTest : public ::testing::Test {
 protected:
  AttachmentSendTest() {
    fx_.activate_identity(kIdentity, kLxmfHash);
    fx_.install_manager(kIdentity, kLxmfHash);
    for (auto& wrapper : attachment_commands()) wrappers_.emplace(wrapper.name, std::move(wrapper));
  }
  Answer call(const json& args, base::MonoDuration limit = base::async_test::kDefaultLimit) {
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    fx_.drive(wrappers_.at("send_lxmf_with_attachment")
                  .run_task(CommandContext{fx_.state_ptr()}, json{{"args", args}}.dump(), std::move(responder)),
              limit);
    EXPECT_TRUE(answer->has_value());
    return answer->value_or(Answer{});
  }
  std::string column(const std::string& name, const std::string& id) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT " + name + " FROM messages WHERE id = ?1");
    stmt->bind(1, id);
    if (!stmt->step().value_or(false)) return "<no row>";
    return stmt->column_text(0).value_or("");
  }
  int64_t rows() {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages");
    (void)stmt->step();
    return stmt->column_int(0).value_or(-1);
  }
  std::optional<lxmf::LxmfMessage> last_queued() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    const auto& pending = fx_.state().lxmf.value->router.pending_outbound;
    if (pending.empty()) return std::nullopt;
    return pending.back();
  }
  std::filesystem::path files_dir() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return runtime::identity_files_dir(*fx_.state().lxmf.value);
  }
  std::vector<json> steps() {
    std::vector<json> out;
    for (const auto& e : fx_.emitter().named("lxmf_step")) out.push_back(e.payload);
    return out;
  }

  harness::RuntimeFixture fx_;
  std::map<std::string, CommandWrapper> wrappers_;
};

TEST_F(AttachmentSendTest, ThePictureOrFileGoesOutInItsFieldIsKeptAndNamedInTheRow) {
  const base::ByteVec picture{0xFF, 0xD8, 0xFF, 0x00, 0x01, 0xC0, 0xFF, 0xD9};
  const base::ByteVec document{'%', 'P', 'D', 'F', 0x00, 0x80, 0xFE};
  struct Case {
    std::string name;
    json args;
    bool image;
    std::string file_name;
    std::string format;  // pictures
    std::string content;
  };
  const std::vector<Case> cases{
      {"both given: the picture goes", {{"image_data", base::base64_encode(picture)}, {"image_mime", "image/jpeg"},
                                        {"file_data", base::base64_encode(document)}, {"content", " look "}},
       true, "image.jpg", "jpeg", "look\n[File: image.jpg]"},
      {"no MIME type", {{"image_data", base::base64_encode(picture)}}, true, "image.png", "png", "[File: image.png]"},
      {"MIME type ending in a slash", {{"image_data", base::base64_encode(picture)}, {"image_mime", "image/"}},
       true, "image", "png", "[File: image]"},
      {"empty picture data: the file goes",
       {{"image_data", ""}, {"file_data", base::base64_encode(document)}, {"file_name", "report.pdf"}}, false,
       "report.pdf", "", "[File: report.pdf]"},
      {"file without a name", {{"file_data", base::base64_encode(document)}, {"content", nullptr}}, false,
       "attachment", "", "[File: attachment]"},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["dest_hash"] = kPeer;
    args["delivery_method"] = "direct";
    const Answer answer = call(args);
    ASSERT_TRUE(answer.resolved) << c.name << ": " << answer.json;
    const std::string id = json::parse(answer.json)["msg_id"];
    const auto message = last_queued();
    ASSERT_TRUE(message) << c.name;
    const auto packed = lxmf::pack_lxmf_message(*message);
    ASSERT_TRUE(packed) << c.name;
    const WireFields wire = read_wire_fields(*packed);
    const base::ByteVec& data = c.image ? picture : document;
    if (c.image) {
      EXPECT_FALSE(wire.file) << c.name;
      EXPECT_EQ(wire.image, (std::pair{c.format, data})) << c.name;
    } else {
      EXPECT_FALSE(wire.image) << c.name;
      EXPECT_EQ(wire.file, (std::pair{c.file_name, data})) << c.name;
    }
    EXPECT_EQ(message->content, c.content) << c.name;
    EXPECT_EQ(column("content", id), c.content) << c.name;
    EXPECT_EQ(column(c.image ? "image_name" : "attachment_name", id), c.file_name) << c.name;
    EXPECT_EQ(column(c.image ? "attachment_stored_name" : "image_stored_name", id), "") << c.name;
    const std::string stored = column(c.image ? "image_stored_name" : "attachment_stored_name", id);
    EXPECT_EQ(stored.substr(stored.find('_') + 1), c.file_name) << c.name;
    EXPECT_EQ(base::read_file(files_dir() / stored).value_or(base::ByteVec{}), data) << c.name;
  }
}

TEST_F(AttachmentSendTest, BadInputIsRefusedBeforeAnythingIsStored) {
  auto error_event = [](std::string_view text) { return json{{"step", "error"}, {"message", text}}; };
  auto refused = [](std::string_view code, std::string_view text) {
    return Answer{false, json{{"code", code}, {"message", text}}.dump()};
  };
  // Past the limit by one: refused by its length alone, however it would decode.
  std::string oversized(178'956'969, '!');
  struct Case {
    std::string name;
    json args;
    Answer answer;
    std::vector<json> events;
  };
  const std::vector<Case> cases{
      {"Base64 garbage", {{"file_data", "not base64 at all"}}, refused("bad_request", "Invalid base64 file data"),
       {error_event("Invalid base64 file data")}},
      {"missing padding", {{"file_data", "QUJDRA"}}, refused("bad_request", "Invalid base64 file data"),
       {error_event("Invalid base64 file data")}},
      {"line break inside", {{"image_data", "QUJD\nRA=="}}, refused("bad_request", "Invalid base64 file data"),
       {error_event("Invalid base64 file data")}},
      {"empty data", {{"file_data", ""}}, refused("bad_request", "No file data provided"),
       {error_event("No file data provided")}},
      {"no data at all", json::object(), refused("bad_request", "No file data provided"),
       {error_event("No file data provided")}},
      {"one character over the limit", {{"file_data", oversized}},
       refused("bad_request", "Attachment exceeds protocol resource limit"),
       {error_event("Attachment exceeds protocol resource limit")}},
      {"bad destination first", {{"dest_hash", "xyz"}, {"file_data", "!!"}},
       refused("bad_request", "Invalid identity hash"), {error_event("Invalid identity hash")}},
      {"40 digits", {{"dest_hash", std::string(40, 'a')}, {"file_data", "QUJD"}},
       refused("lxmf_not_initialized", "LXMF not initialized"), {error_event("LXMF not initialized")}},
  };
  for (const auto& c : cases) {
    fx_.emitter().clear();
    json args = c.args;
    if (!args.contains("dest_hash")) args["dest_hash"] = kPeer;
    args["delivery_method"] = "direct";
    args["client_msg_id"] = "out_1";
    EXPECT_EQ(call(args, std::chrono::minutes(3)), c.answer) << c.name;
    EXPECT_EQ(steps(), c.events) << c.name;
  }
  // The Offline Inbox is off: refused before any data is looked at, without an event.
  fx_.exec("UPDATE identities SET propagation_mode = 'off'");
  fx_.emitter().clear();
  const Answer propagated = call({{"dest_hash", kPeer}, {"delivery_method", "propagated"}, {"file_data", "!!"}});
  EXPECT_FALSE(propagated.resolved);
  EXPECT_EQ(json::parse(propagated.json)["code"], "conflict");
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(rows(), 0);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(files_dir(), ec));
}

}  // namespace
}  // namespace corvanta::commands::attachments_test

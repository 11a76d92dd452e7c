// Pictures and files sent with the attachment command between messenger runtimes joined over
// loopback TCP through a corvanta-node, each with its own corvanta.db and data folder: A keeps
// its copy, B stores what arrives, and B's stored-file commands hand back the same bytes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text/base64.hpp"
#include "base/bytes.hpp"
#include "base/file.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/attachments.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace attachment_commands_runtime_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::LoopbackHub;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
namespace rt = corvanta::runtime;
namespace fs = std::filesystem;

using Side = corvanta::harness::CommandRuntime;

// Two tests share a Pair, which puts sides A and B on one hub and joins them. Each send is a JSON
// command invoked on A; its msg_id is then the key to the message in both databases, where
// direction tells A's outbound row from B's inbound one. The wait for that inbound row comes
// first, since the stored file names are read from it. column() reads the rows and files_dir()
// finds the folder, so the bytes on disk can be compared with those from patterned().
std::vector<corvanta::commands::CommandWrapper> commands() {
  std::vector<corvanta::commands::CommandWrapper> wrappers = corvanta::commands::send_commands();
  for (auto& wrapper : corvanta::commands::attachment_commands()) wrappers.push_back(std::move(wrapper));
  return wrappers;
}

// Needs a side whose lxmf value is already set, as it is dereferenced here. The lock covers only
// working out the path, which is returned by value, so callers read files without holding it.
fs::path files_dir(Side& side) {
  std::lock_guard lock(side.fx->state().lxmf.mutex);
  return rt::identity_files_dir(*side.fx->state().lxmf.value);
}

// The column name is joined into the SQL because SQLite can bind values but not identifiers, so
// pass only fixed names. No row gives nullopt, while a row whose column has no text gives "".
// send_and_await relies on this difference: has_value() means the row exists, whatever its state
// holds.
std::optional<std::string> column(RuntimeFixture& fx, const std::string& name, const std::string& id,
                                  const std::string& direction) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT " + name + " FROM messages WHERE id = ?1 AND direction = ?2");
  stmt->bind(1, id).bind(2, direction);
  if (!stmt->step().value_or(false)) return std::nullopt;
  return stmt->column_text(0).value_or("");
}

// The same arguments give the same bytes on every run, and the two seeds keep picture and file
// apart. A 20,000 byte picture with a 10 byte head gets 19,990 generated bytes.
base::ByteVec patterned(size_t size, std::initializer_list<uint8_t> head, uint32_t seed) {
  base::ByteVec bytes(head);
  bytes.reserve(size);
  uint32_t x = seed;
  while (bytes.size() < size) {
    // Unsigned arithmetic wraps at 2^32, which the generator relies on. The top byte is taken
    // because the low bits of such a sequence repeat quickly; the lowest one merely alternates.
    x = x * 1664525u + 1013904223u;
    bytes.push_back(static_cast<uint8_t>(x >> 24));
  }
  // Matters only when head is longer than size, where it cuts the surplus; otherwise the loop has
  // stopped at exactly size.
  bytes.resize(size);
  return bytes;
}

// A and B on the hub, started, B heard by A.
struct Pair {
  // A constructor cannot use the ASSERT_ macros, which return from the function, so a failed join
  // is recorded and the test body still runs.
  Pair() { EXPECT_NO_FATAL_FAILURE(hub.join(a, b)); }
  // Sends and waits until B has stored the message; its id.
  std::string send_and_await(const json& args, std::chrono::seconds limit = 120s) {
    // The limit is handed to this call and again to the wait below, so it is not a budget for both
    // together.
    const Answer answer = hub.invoke(a, "send_lxmf_with_attachment", json{{"args", args}}, limit);
    EXPECT_TRUE(answer.resolved) << answer.json;
    // An empty id tells the caller that the command was refused; callers assert on it because this
    // function returns a value and cannot use ASSERT_ itself.
    if (!answer.resolved) return "";
    const std::string id = json::parse(answer.json)["msg_id"];
    // A timeout is recorded with the state of A's row, and the id is still returned.
    EXPECT_TRUE(hub.run_until([&] { return column(*b.fx, "id", id, "inbound").has_value(); }, limit))
        << column(*a.fx, "state", id, "outbound").value_or("no row");
    return id;
  }
  // An unreadable file becomes empty bytes, which then fail the comparison with the payload.
  base::ByteVec stored_at_b(const std::string& stored_name) {
    return base::read_file(files_dir(b) / stored_name).value_or(base::ByteVec{});
  }

  // Must stay declared before a and b: members are initialised in this order, and both references
  // come from hub.add().
  LoopbackHub hub;
  Side& a = hub.add("A", {.commands = commands()});
  Side& b = hub.add("B", {.commands = commands()});
};

TEST(AttachmentCommandsRuntime, APictureAndAFileReachBByteExactAndBServesThemBack) {
  Pair pair;
  Side& a = pair.a;
  Side& b = pair.b;
  const base::ByteVec jpeg = patterned(20'000, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'}, 7);
  const base::ByteVec pdf = patterned(30'000, {'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n'}, 11);
  // Drops earlier events so that the count of "sending" steps below covers just the two sends.
  a.fx->emitter().clear();

  // Gives both image and file data to show that the image wins: A's row gets an image_name and an
  // empty attachment_name. The content is trimmed, and the name loses its question mark, giving
  // beach.jpg.
  const std::string picture_id =
      pair.send_and_await({{"dest_hash", b.delivery_hex()},
                           {"content", " holiday "},
                           {"image_data", base::base64_encode(jpeg)},
                           {"image_mime", "image/jpeg"},
                           {"file_name", "beach?.jpg"},
                           {"file_data", base::base64_encode(pdf)},
                           {"client_msg_id", "out_pic"}});
  ASSERT_FALSE(picture_id.empty());
  // The slash is removed, not treated as a folder separator: the name becomes report.pdf, not
  // port.pdf.
  const std::string file_id = pair.send_and_await(
      {{"dest_hash", b.delivery_hex()}, {"file_data", base::base64_encode(pdf)}, {"file_name", "re/port.pdf"}});
  ASSERT_FALSE(file_id.empty());

  // A's answers and its "sending" steps.
  std::vector<json> sending;
  for (const auto& e : a.fx->emitter().named("lxmf_step")) {
    if (e.payload["step"] == "sending") sending.push_back(e.payload);
  }
  ASSERT_EQ(sending.size(), 2u);
  EXPECT_EQ(sending[0], (json{{"step", "sending"}, {"message", "Message with attachment queued for delivery"},
                              {"msg_id", picture_id}, {"client_msg_id", "out_pic"}}));
  EXPECT_EQ(sending[1]["client_msg_id"], nullptr);

  // A's rows and its own copies, in a folder only A may read.
  EXPECT_EQ(column(*a.fx, "content", picture_id, "outbound"), "holiday\n[File: beach.jpg]");
  EXPECT_EQ(column(*a.fx, "image_name", picture_id, "outbound"), "beach.jpg");
  EXPECT_EQ(column(*a.fx, "attachment_name", picture_id, "outbound"), "");
  EXPECT_EQ(column(*a.fx, "content", file_id, "outbound"), "[File: report.pdf]");
  EXPECT_EQ(column(*a.fx, "attachment_name", file_id, "outbound"), "report.pdf");
  const std::string a_image = column(*a.fx, "image_stored_name", picture_id, "outbound").value_or("");
  const std::string a_file = column(*a.fx, "attachment_stored_name", file_id, "outbound").value_or("");
  // The stored name has a 13 digit prefix the test cannot predict, so it is read from the row and
  // matched by shape.
  EXPECT_TRUE(std::regex_match(a_image, std::regex("[0-9]{13}_beach\\.jpg"))) << a_image;
  EXPECT_TRUE(std::regex_match(a_file, std::regex("[0-9]{13}_report\\.pdf"))) << a_file;
  EXPECT_EQ(base::read_file(files_dir(a) / a_image).value_or(base::ByteVec{}), jpeg);
  EXPECT_EQ(base::read_file(files_dir(a) / a_file).value_or(base::ByteVec{}), pdf);
  struct stat info {};
  ASSERT_EQ(::stat(files_dir(a).c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // B's rows name the files it wrote, and they hold the bytes A sent.
  EXPECT_EQ(column(*b.fx, "image_name", picture_id, "inbound"), "image.jpeg");
  EXPECT_EQ(column(*b.fx, "attachment_name", file_id, "inbound"), "report.pdf");
  const std::string b_image = column(*b.fx, "image_stored_name", picture_id, "inbound").value_or("");
  const std::string b_file = column(*b.fx, "attachment_stored_name", file_id, "inbound").value_or("");
  EXPECT_EQ(pair.stored_at_b(b_image), jpeg);
  EXPECT_EQ(pair.stored_at_b(b_file), pdf);

  // B's list, newest first, and its downloads.
  const Answer listed = pair.hub.invoke(b, "api_files", json::object());
  ASSERT_TRUE(listed.resolved) << listed.json;
  const json files = json::parse(listed.json);
  ASSERT_EQ(files.size(), 2u) << files;
  // Equal timestamps are allowed, so the order of the two entries is not certain; hence the names
  // are compared as a set and is_pdf picks the expected values per entry.
  EXPECT_GE(files[0]["timestamp"].get<double>(), files[1]["timestamp"].get<double>());
  std::set<std::string> names{files[0]["stored_name"], files[1]["stored_name"]};
  EXPECT_EQ(names, (std::set<std::string>{b_image, b_file}));
  for (const auto& entry : files) {
    const bool is_pdf = entry["stored_name"] == b_file;
    EXPECT_EQ(entry["size"], is_pdf ? pdf.size() : jpeg.size());
    EXPECT_EQ(entry["name"], is_pdf ? "report.pdf" : "image.jpeg");
  }
  struct Download {
    std::string stored;
    std::string filename;
    std::string mime;
    // Refers to jpeg or pdf above, which outlive the loop.
    const base::ByteVec& bytes;
  };
  for (const Download& d : {Download{b_image, "image.jpeg", "image/jpeg", jpeg},
                            Download{b_file, "report.pdf", "application/pdf", pdf}}) {
    const Answer got = pair.hub.invoke(b, "api_file_download", json{{"storedName", d.stored}});
    ASSERT_TRUE(got.resolved) << got.json;
    const json body = json::parse(got.json);
    EXPECT_EQ(body["filename"], d.filename);
    EXPECT_EQ(body["mime"], d.mime);
    EXPECT_EQ(base::base64_decode(body["data_base64"].get<std::string>()), d.bytes);
  }
  // A name leading out of the folder gets an unresolved answer. The whole text is compared; dump()
  // sorts keys, so code comes before message.
  EXPECT_EQ(pair.hub.invoke(b, "api_file_download", json{{"storedName", "../" + a_image}}),
            (Answer{false, json{{"code", "not_found"}, {"message", "File not found"}}.dump()}));
}

// Around the largest size one transfer carries: both sides of it arrive whole, though B's
// inbound channel overflows with the parts of a window and B has to ask for the lost ones again.
TEST(AttachmentCommandsRuntime, AttachmentsEitherSideOfTheOneTransferSizeArriveWhole) {
  Pair pair;
  // These are 2^20 - 1 and 2^20 bytes of file data, sent one after the other over the same pair.
  // The size is also the seed, so the payloads differ in content as well as length.
  for (const size_t size : {size_t{1'048'575}, size_t{1'048'576}}) {
    const base::ByteVec data = patterned(size, {}, static_cast<uint32_t>(size));
    const std::string id = pair.send_and_await({{"dest_hash", pair.b.delivery_hex()},
                                                {"file_data", base::base64_encode(data)},
                                                {"file_name", "blob.bin"}},
                                               300s);
    ASSERT_FALSE(id.empty()) << size;
    const std::string stored = column(*pair.b.fx, "attachment_stored_name", id, "inbound").value_or("");
    EXPECT_EQ(pair.stored_at_b(stored), data) << size;
  }
}

}  // namespace
}  // namespace attachment_commands_runtime_test

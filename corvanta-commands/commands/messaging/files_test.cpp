/*
 * Runs the stored-file commands and the helpers around them against real folders on disk. The
 * fixture activates one identity, installs a manager for it and asks that manager for the
 * identity's files folder, so files a test writes by hand are the ones the commands find. Commands
 * go through their wrappers with JSON arguments, and a responder captures the answer. The
 * remaining tests call the storing, naming and MIME helpers directly. Tests that check folder
 * modes clear the process umask for the call under test and restore it before asserting.
 */
#include "corvanta-commands/commands/messaging/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text/base64.hpp"
#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/commands/messaging/attachments.hpp"
#include "corvanta-commands/commands/messaging/mime_types.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::files_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";
constexpr const char* kLxmfHash = "00112233445566778899aabbccddeeff";

// Keeps only the nine permission bits. A path that cannot be read gives 0, so a folder that was
// not created fails a comparison with 0700 instead of passing by chance.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// A failed ASSERT returns from this helper alone; the calling test is marked failed but keeps
// running.
void write(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(base::write_private_file(path, base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

class StoredFilesTest : public ::testing::Test {
 protected:
  // The order counts: the folder is derived from the installed manager, so the identity and
  // manager must be in place before the optional is dereferenced on the last line.
  StoredFilesTest() {
    fx_.activate_identity(kIdentity, kLxmfHash);
    fx_.install_manager(kIdentity, kLxmfHash);
    // `emplace` receives references, and the map's pair builds its key before its value, so the
    // name is read before the wrapper is moved from.
    for (auto& wrapper : attachment_commands()) wrappers_.emplace(wrapper.name, std::move(wrapper));
    std::lock_guard lock(fx_.state().lxmf.mutex);
    dir_ = runtime::identity_files_dir(*fx_.state().lxmf.value);
  }
  // The responder shares ownership of the slot, so the slot lives as long as either side holds it.
  // If no answer came, the expectation fails and an empty Answer is returned, which avoids reading
  // an empty optional.
  Answer call(const std::string& name, const json& args) {
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    fx_.drive(wrappers_.at(name).run_task(CommandContext{fx_.state_ptr()}, args.dump(), std::move(responder)));
    EXPECT_TRUE(answer->has_value());
    return answer->value_or(Answer{});
  }
  // Uses EXPECT because ASSERT needs a function returning void; a refused call therefore still
  // reaches the parse, with its JSON already printed.
  json ok(const std::string& name, const json& args) {
    const Answer answer = call(name, args);
    EXPECT_TRUE(answer.resolved) << answer.json;
    return json::parse(answer.json);
  }

  harness::RuntimeFixture fx_;
  std::map<std::string, CommandWrapper> wrappers_;
  fs::path dir_;
};

// Compared whole, so a name that tries to climb out must get the same answer as a file that is
// merely absent.
const Answer kNotFound{false, R"({"code":"not_found","message":"File not found"})"};

TEST_F(StoredFilesTest, DownloadsGiveTheBytesDisplayNameAndTypeAndNothingOutsideTheFolder) {
  // Creating the subfolder also creates the files folder above it, which the writes below need.
  // Its name has the form of a stored file, so only its being a directory can rule it out.
  ASSERT_TRUE(base::create_private_directories(dir_ / "1700000000003_folder"));
  write(dir_ / "1700000000001_report.pdf", "%PDF-1.7 report");
  write(dir_ / "1700000000001_PHOTO.JPG", "\xFF\xD8\xFF");
  write(dir_ / "plainname", "plain");
  write(dir_ / "1700000000002_data.unknownext", "data");
  write(dir_ / "1700000000002_.hidden", "hidden");
  // Files beside and above the folder that a crafted name might reach.
  write(dir_.parent_path() / "x", "outside");
  // From the files folder `../x` would resolve to the first of these and `a/../../b` to the
  // second. A lookup that followed separators would thus find a real file and fail the test.
  write(dir_.parent_path() / "b", "outside");
  struct Case {
    std::string stored;
    std::optional<json> expected;  // nothing: "File not found"
  };
  // Encodes the raw bytes rather than treating them as text: FF D8 FF, which is not valid UTF-8,
  // is expected as "/9j/".
  auto found = [](std::string mime, std::string name, std::string_view bytes) {
    return json{{"mime", mime},
                {"filename", name},
                {"data_base64", base::base64_encode(base::ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                                    bytes.size()))}};
  };
  // Dropping the slash from `1700000000001_/report.pdf` leaves a name that exists, so that case
  // succeeds. U+2215 only looks like a slash, and 10,000 letters are longer than common file
  // systems allow for one name.
  const std::vector<Case> cases{
      {"1700000000001_report.pdf", found("application/pdf", "report.pdf", "%PDF-1.7 report")},
      {"1700000000001_PHOTO.JPG", found("image/jpeg", "PHOTO.JPG", "\xFF\xD8\xFF")},
      {"plainname", found("application/octet-stream", "plainname", "plain")},
      {"1700000000002_data.unknownext", found("application/octet-stream", "data.unknownext", "data")},
      {"1700000000002_.hidden", found("application/octet-stream", ".hidden", "hidden")},
      // Separators are dropped, not followed.
      {"1700000000001_/report.pdf", found("application/pdf", "report.pdf", "%PDF-1.7 report")},
      {"../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a/../../b", std::nullopt},
      {"../../../../../../../../etc/passwd", std::nullopt},
      {"\u2215etc\u2215passwd", std::nullopt},
      {"\u00fcber\u6587\u4ef6", std::nullopt},
      {std::string(10'000, 'k'), std::nullopt},
      {"1700000000003_folder", std::nullopt},
  };
  for (const auto& c : cases) {
    const Answer answer = call("api_file_download", json{{"storedName", c.stored}});
    if (c.expected) {
      ASSERT_TRUE(answer.resolved) << c.stored << ": " << answer.json;
      EXPECT_EQ(json::parse(answer.json), *c.expected) << c.stored;
    } else {
      EXPECT_EQ(answer, kNotFound) << c.stored;
    }
  }
}

// Names of any bytes: the cleaning never yields a separator or a dots-only name, and the lookup
// never names anything but a file directly inside the folder.
TEST_F(StoredFilesTest, RandomNamesNeverLeadOutOfTheFolder) {
  ASSERT_TRUE(base::create_private_directories(dir_));
  write(dir_ / "ab", "x");
  // The same name exists inside and above the folder, so a lookup that strayed upwards would
  // return a file and be caught by the parent check.
  write(dir_.parent_path() / "ab", "outside");
  // The fixed seed makes each run draw the same names, so a failing round can be repeated.
  std::mt19937 random(55);
  // The literal holds a NUL after its first eight characters, so its length comes from `sizeof`
  // less the terminator: 15 bytes. They include the two bytes of U+00E4, the three of U+2215 and a
  // lone FF, which random picks often tear into invalid UTF-8.
  static constexpr char kPieces[] = "./\\_-ab \0\xC3\xA4\xE2\x88\x95\xFF";
  const std::string alphabet(kPieces, sizeof kPieces - 1);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 299, so the empty name is among the inputs.
    std::string name(random() % 300, '\0');
    // Even rounds use any byte; odd rounds use only the awkward pieces, which makes runs such as
    // `../` far more frequent.
    const bool any_byte = round % 2 == 0;
    for (char& c : name) {
      c = any_byte ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
    }
    if (auto safe = runtime::sanitize_file_name(name)) {
      EXPECT_TRUE(base::is_valid_utf8(*safe));
      EXPECT_EQ(safe->find('/'), std::string::npos);
      EXPECT_EQ(safe->find('\0'), std::string::npos);
      // Also fails for an empty result, since nothing is found in it either; a name the cleaning
      // rejects gives no value and skips these checks.
      EXPECT_NE(safe->find_first_not_of(". "), std::string::npos);
    }
    if (auto path = find_stored_file(dir_, name)) {
      EXPECT_EQ(path->parent_path(), dir_) << *path;
      EXPECT_TRUE(fs::is_regular_file(*path));
    }
    // Unlike the cleaning, this one has to produce a usable name for every input, the empty one
    // included.
    const std::string shown = attachment_file_name(name, "image/png", "image");
    EXPECT_FALSE(shown.empty());
    EXPECT_TRUE(base::is_valid_utf8(shown));
    EXPECT_EQ(shown.find('/'), std::string::npos);
    EXPECT_EQ(shown.find('\0'), std::string::npos);
    EXPECT_EQ(stored_file_display_name(name).size() <= name.size(), true);
  }
}

TEST_F(StoredFilesTest, TheListIsNewestFirstWithoutFoldersAndAMissingFolderIsCreatedOwnerOnly) {
  // With the mask at 0, group and other bits can be absent only because the folder was created
  // with an explicit mode. The mask belongs to the whole process, so nothing between here and its
  // restoration may return early.
  const mode_t old_mask = ::umask(0);
  EXPECT_EQ(ok("api_files", json::object()), json::array());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir_), 0700u);

  ASSERT_TRUE(base::create_private_directories(dir_ / "sub"));
  const auto base_time = fs::file_time_type::clock::now();
  // Ages are in seconds relative to one shared time. Newest first gives 2, 3, 1, which is neither
  // the order of writing nor the order of names.
  const std::vector<std::pair<std::string, int>> files{{"1_old.txt", -30}, {"2_new.txt", 0}, {"3_mid", -10}};
  for (const auto& [name, age] : files) {
    write(dir_ / name, name);
    // Set after the write, because writing would reset the modification time.
    fs::last_write_time(dir_ / name, base_time + std::chrono::seconds(age));
  }
  const json list = ok("api_files", json::object());
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[0]["stored_name"], "2_new.txt");
  EXPECT_EQ(list[1]["stored_name"], "3_mid");
  EXPECT_EQ(list[2]["stored_name"], "1_old.txt");
  EXPECT_EQ(list[0]["name"], "new.txt");
  // The file's content is its own name, and `2_new.txt` has nine characters.
  EXPECT_EQ(list[0]["size"], 9);
  // The files are 0 and 10 seconds old, so the timestamps are in seconds and may differ from that
  // gap by at most a millisecond.
  EXPECT_NEAR(list[0]["timestamp"].get<double>() - list[1]["timestamp"].get<double>(), 10.0, 0.001);
}

TEST(StoredFileFolder, NewFoldersAreOwnerOnlyWhateverTheUmaskAndExistingOnesKeepTheirMode) {
  base::TempDir temp("stored_files");
  const base::ByteVec data{1, 2, 3};
  const mode_t old_mask = ::umask(0);
  const auto fresh = runtime::store_attachment_file(temp.path() / "new" / "files", 1700000000001, "a.txt", data);
  ::umask(old_mask);
  ASSERT_EQ(fresh, "1700000000001_a.txt");
  EXPECT_EQ(mode_of(temp.path() / "new"), 0700u);
  EXPECT_EQ(mode_of(temp.path() / "new" / "files"), 0700u);

  const fs::path shared = temp.path() / "shared";
  fs::create_directory(shared);
  // Sets the mode outright because `create_directory` is subject to the umask; owner all plus
  // group read and execute is 0750.
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(runtime::store_attachment_file(shared, 1700000000002, "b.txt", data));
  EXPECT_EQ(mode_of(shared), 0750u);
}

TEST_F(StoredFilesTest, LimitsCarryTheCurrentNodesTransferLimitWhenItHasANumberOne) {
  const base::Hash16 node{0xAB};
  const std::string node_hex = base::to_hex(node);
  struct Case {
    std::string name;
    bool node_set;
    std::optional<json> record;
    json expected;
  };
  // The first case keeps a record but sets no node, which shows that a record alone yields no
  // limit.
  const std::vector<Case> cases{
      {"no node", false, json{{"transfer_limit_kb", 512}}, nullptr},
      {"node without a record", true, std::nullopt, nullptr},
      {"integer limit", true, json{{"transfer_limit_kb", 512}}, 512.0},
      {"fractional limit", true, json{{"transfer_limit_kb", 12.5}}, 12.5},
      {"limit as text", true, json{{"transfer_limit_kb", "512"}}, nullptr},
      {"limit null", true, json{{"transfer_limit_kb", nullptr}}, nullptr},
      {"record not an object", true, json::array({512}), nullptr},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(fx_.state().lxmf.mutex);
      auto& router = fx_.state().lxmf.value->router;
      router.outbound_propagation_node = c.node_set ? std::optional<base::Hash16>(node) : std::nullopt;
    }
    {
      std::lock_guard lock(fx_.state().discovered_propagation_nodes.mutex);
      // Removes the previous case's record, which would otherwise answer for the case that has
      // none. Both locks end with their blocks, so neither is held while the command runs.
      fx_.state().discovered_propagation_nodes.value.clear();
      if (c.record) fx_.state().discovered_propagation_nodes.value[node_hex] = *c.record;
    }
    const json limits = ok("api_lxmf_limits", json::object());
    EXPECT_EQ(limits, (json{{"max_message_bytes", 134217727},
                            {"max_attachment_bytes", 134217727},
                            {"efficient_resource_bytes", 1048575},
                            {"default_propagation_limit_kb", 256},
                            {"propagation_transfer_limit_kb", c.expected}}))
        << c.name;
    // JSON comparison treats 512 and 512.0 as equal, so the floating-point type needs a check of
    // its own.
    if (c.expected.is_number()) {
      EXPECT_TRUE(limits["propagation_transfer_limit_kb"].is_number_float()) << c.name;
    }
  }
}

TEST(MimeTypes, TheTableGivesTheFirstListedTypeIgnoringCase) {
  // Only the part after the last dot counts, as `a.b.PDF` shows. A leading dot starts a name
  // rather than an extension, and a trailing dot leaves none, so both fall back to the generic
  // type.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"x.png", "image/png"},         {"x.JPG", "image/jpeg"},      {"x.jpeg", "image/jpeg"},
      {"x.gif", "image/gif"},         {"x.webp", "image/webp"},     {"x.heic", "image/heic"},
      {"x.pdf", "application/pdf"},   {"x.zip", "application/zip"}, {"x.json", "application/json"},
      {"x.txt", "text/plain"},        {"x.csv", "text/csv"},        {"x.mp4", "video/mp4"},
      {"x.mp3", "audio/mpeg"},        {"x.ogg", "audio/ogg"},       {"x.opus", "audio/ogg"},
      {"x.svg", "image/svg+xml"},     {"x.doc", "application/msword"},
      {"noext", "application/octet-stream"}, {".png", "application/octet-stream"},
      {"x.", "application/octet-stream"},    {"..", "application/octet-stream"},
      {"a.b.PDF", "application/pdf"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(mime_type_of_file_name(name), mime) << name;
  // Guards against a truncated table, which could still satisfy the handful of cases above.
  EXPECT_GT(mime_table_size(), 1000u);
}

}  // namespace
}  // namespace corvanta::commands::files_test

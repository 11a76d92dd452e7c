#include "rns-tolkey/hwid/hwid_record.hpp"

#include <gtest/gtest.h>

#include "rns-tolkey/transport/fake_pcsc_testing.hpp"
#include <sys/stat.h>

#include <fstream>

#include "base/file.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"

namespace rns::tolkey {
namespace {

using testing::filled;

const std::string kMinimal =
    "[identity]\nhash = \"00112233445566778899aabbccddeeff\"\ncreated_at = 5\n"
    "[device]\ntype = \"yubikey5\"\nserial = 7\nfirmware = \"5.7.1\"\n"
    "[keys]\ned25519_pub = \"ab\"\nx25519_pub = \"cd\"\n"
    "[slots]\nsigning = \"9A\"\nencryption = \"9D\"\n"
    "[policy]\n";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(HwidRecordTest, WrittenFileHasItsExactTextNameAndMode) {
  base::TempDir dir("hwid");
  const auto ed25519 = filled(0xAB), x25519 = filled(0x01);
  HwidWriteRequest request{"Alice \"A\"", TouchPolicy::Never, TouchPolicy::Cached, dir / "identities"};
  auto written = write_hwid_file({DeviceType::YubiKey5, 12345678, "5.7.1"}, request, ed25519, x25519, 1700000000.75);
  ASSERT_TRUE(written) << written.error().message();

  const auto digest = crypto::full_hash_parts({x25519, ed25519});
  const std::string hash = base::to_hex(base::ByteSpan(digest).first(16));
  EXPECT_EQ(written->hash_hex, hash);
  EXPECT_EQ(written->path, dir / "identities" / hash / "identity.hwid");
  std::string ed_hex, x_hex;
  for (int i = 0; i < 32; ++i) ed_hex += "ab", x_hex += "01";
  const std::string expected =
      "# TOLKEY Hardware Identity \u2014 DO NOT EDIT MANUALLY\n"
      "# Private keys exist ONLY on the hardware device.\n"
      "\n"
      "[identity]\nhash = \"" + hash + "\"\nnickname = \"Alice \\\"A\\\"\"\ncreated_at = 1700000000\n"
      "\n[device]\ntype = \"yubikey5\"\nserial = 12345678\nfirmware = \"5.7.1\"\n"
      "\n[keys]\ned25519_pub = \"" + ed_hex + "\"\nx25519_pub = \"" + x_hex + "\"\n"
      "\n[slots]\nsigning = \"9A\"\nencryption = \"9D\"\n"
      "\n[policy]\npin_cache_timeout = 300\ntouch_signing = \"never\"\ntouch_encryption = \"cached\"\n"
      "\n[attestation]\ned25519_cert = \"\"\nx25519_cert = \"\"\nverified = false\n"
      "\n[app]\napp_hash = \"\"\n"
      "\n[backup]\ntier = 0\n";
  auto bytes = base::read_file(written->path);
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.find("[identity]"), 103u);
  struct stat info {};
  ASSERT_EQ(::stat(written->path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // It reads back as written.
  auto read = parse_hwid_file(written->path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, written->config);
  EXPECT_EQ(read->identity.nickname, "Alice \"A\"");
}

// The header's dash and the nicknames a person may choose are the only non-ASCII text the
// writer puts in a file: every such file reads back as written.
TEST(HwidRecordTest, EveryWrittenRecordReadsBack) {
  base::TempDir dir("hwid");
  const std::string nicknames[] = {"", "Alice \"A\"", "Zo\u00eb", "\u0416\u0435\u043d\u044f \U0001F511",
                                   "back\\slash\\", "tab\tand\x01\x7f", "\u2014 # [x] = {y}", "'''\"\"\"",
                                   "\u00e9\\"};
  uint8_t fill = 1;
  for (const auto& nickname : nicknames) {
    HwidWriteRequest request{nickname, TouchPolicy::Never, TouchPolicy::Never, dir / "identities"};
    auto written = write_hwid_file({DeviceType::Nitrokey3, std::nullopt, std::nullopt}, request, filled(fill),
                                   filled(static_cast<uint8_t>(fill + 1)), 1700000000.0);
    fill = static_cast<uint8_t>(fill + 2);
    ASSERT_TRUE(written) << written.error().message();
    auto read = parse_hwid_file(written->path);
    ASSERT_TRUE(read) << nickname << ": " << read.error().message();
    EXPECT_EQ(*read, written->config) << nickname;
    EXPECT_EQ(read->identity.nickname, nickname);
  }
}

TEST(HwidRecordTest, ReaderAppliesDefaultsAndRanges) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string error_part;
  };
  const std::string named_text =
      replaced(kMinimal, "created_at = 5", "created_at = 5\n# \u00e9\nnickname = \"Zo\u00eb \\\"\U0001F511\\\\\"");
  const Case cases[] = {
      {"minimal record", kMinimal, true, ""},
      {"no header reads the same", "# TOLKEY Hardware Identity \u2014 DO NOT EDIT MANUALLY\n\n" + kMinimal, true, ""},
      {"missing policy table", replaced(kMinimal, "[policy]\n", ""), false, "policy"},
      {"missing created_at", replaced(kMinimal, "created_at = 5\n", ""), false, "created_at"},
      {"negative created_at", replaced(kMinimal, "created_at = 5", "created_at = -1"), false, "created_at"},
      {"serial beyond u32", replaced(kMinimal, "serial = 7", "serial = 4294967296"), false, "serial"},
      {"serial at u32 max", replaced(kMinimal, "serial = 7", "serial = 4294967295"), true, ""},
      {"tier 256", kMinimal + "[backup]\ntier = 256\n", false, "tier"},
      {"tier 255", kMinimal + "[backup]\ntier = 255\n", true, ""},
      {"serial as text", replaced(kMinimal, "serial = 7", "serial = \"7\""), false, "serial"},
      {"unknown keys and tables", replaced(kMinimal, "serial = 7", "serial = 7\ncolour = \"red\"") + "[extra]\nx = 1\n",
       true, ""},
      {"TOML garbage", "[identity\nhash = ", false, "line"},
      // The parser sees ASCII only: non-ASCII text passes in a comment line and in a line of
      // the writer's `key = "text"` form, and nowhere else.
      {"non-ASCII nickname and comment line",
       named_text, true, ""},
      {"non-ASCII after a value's comment", replaced(kMinimal, "created_at = 5", "created_at = 5 # \u00e9"), false,
       "non-ASCII character at line 3"},
      {"non-ASCII after a value", kMinimal + "x = 1 \u00e9\n", false, "line 15"},
      {"non-ASCII bare key", kMinimal + "\u00e9 = 1\n", false, "line 15"},
      {"non-ASCII in an array", kMinimal + "x = [\"a\", \ufe50]\n", false, "line 15"},
      {"quote inside a bare value", std::string("h=1\"\u01e3"), false, "non-ASCII character at line 1"},
      {"inline table inside a bare value", std::string("h=0{\"\u01e3"), false, "line 1"},
      {"escape in a multi-line string", std::string("a=\"\"\"\\\u01e3"), false, "line 1"},
      {"escape before a non-ASCII letter", kMinimal + "x = \"\\\u01e3\"\n", false, "line 15"},
      {"string line with more after it", kMinimal + "x = \"\u01e3\" y\n", false, "line 15"},
      {"non-ASCII after a closed string", kMinimal + "x = \"a\"\u01e3\n", false, "line 15"},
      {"literal string", kMinimal + "x = '\u01e3'\n", false, "line 15"},
      {"multi-line string", kMinimal + "z = \"\"\"\n\u01e3\"\"\"\n", false, "line 16"},
      {"quoted key", kMinimal + "a.\"\u01e3\" = 1\n", false, "line 15"},
      {"policy not a table", replaced(kMinimal, "[policy]\n", "") + "policy = 3\n", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hwid_text(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name << ": " << (parsed ? "" : parsed.error().message());
    if (!c.ok && parsed.has_value() == false) {
      EXPECT_EQ(parsed.error().kind, HardwareKeyError::Kind::InvalidHwid) << c.name;
      EXPECT_NE(parsed.error().message().find(c.error_part), std::string::npos) << parsed.error().message();
    }
  }
  auto minimal = parse_hwid_text(kMinimal);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->policy, (HwidPolicy{300, "always", "cached"}));
  EXPECT_EQ(minimal->attestation, HwidAttestation{});
  EXPECT_EQ(minimal->app.app_hash, "");
  EXPECT_EQ(minimal->backup, HwidBackup{});
  EXPECT_EQ(minimal->identity.nickname, "");
  EXPECT_EQ(minimal->keys.ed25519_pub, "ab");  // keys are decoded only where they are used
  auto named = parse_hwid_text(named_text);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->identity.nickname, "Zo\u00eb \"\U0001F511\\");
}

TEST(HwidRecordTest, MissingOrDamagedFilesFailWithoutCrashing) {
  base::TempDir dir("hwid");
  auto missing = parse_hwid_file(dir / "identity.hwid");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("invalid .hwid file: cannot read file: "));

  ASSERT_TRUE(base::write_private_file(dir / "bad", base::ByteVec{0xFF, 0xFE, '[', ']'}));
  auto not_utf8 = parse_hwid_file(dir / "bad");
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().message().starts_with("invalid .hwid file: cannot read file: "));

  const std::string deep = "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_FALSE(parse_hwid_text(deep));
  const std::string large = kMinimal + "blob = \"" + std::string(1 << 20, 'a') + "\"\n";
  EXPECT_TRUE(parse_hwid_text(large));

  base::ByteVec valid(kMinimal.begin(), kMinimal.end());
  base::Mutator mutator(0x4857, {valid});
  for (int i = 0; i < 2000; ++i) {
    const auto damaged = mutator.next(1 + i % 4);
    (void)parse_hwid_text(std::string_view(reinterpret_cast<const char*>(damaged.data()), damaged.size()));
  }
  for (size_t cut = 0; cut < kMinimal.size(); cut += 7) (void)parse_hwid_text(kMinimal.substr(0, cut));
}

TEST(HwidRecordTest, KeyTextsDecodeToExactly32Bytes) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {std::string(64, 'A'), std::nullopt},
      {std::string(63, 'a'), "invalid .hwid file: ed25519_pub: Odd number of digits"},
      {std::string(62, 'a'), "invalid .hwid file: ed25519_pub: expected 32 bytes, got 31"},
      {"z" + std::string(63, 'a'), "invalid .hwid file: ed25519_pub: Invalid character 'z' at position 0"},
      {"a" + std::string(62, 'b') + "g", "invalid .hwid file: ed25519_pub: Invalid character 'g' at position 63"},
      {"", "invalid .hwid file: ed25519_pub: expected 32 bytes, got 0"},
  };
  for (const auto& c : cases) {
    auto key = decode_hex_key32(c.text, "ed25519_pub");
    if (!c.error) {
      ASSERT_TRUE(key);
      EXPECT_EQ(base::to_hex(*key), std::string(64, 'a'));
      continue;
    }
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error().message(), *c.error);
  }
}

}  // namespace
}  // namespace rns::tolkey

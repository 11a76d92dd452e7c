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

TEST(HwidRecordTest, ReaderAppliesDefaultsAndRanges) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string error_part;
  };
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
      {"non-ASCII nickname and comment", replaced(kMinimal, "created_at = 5", "created_at = 5 # \u00e9\nnickname = \"Zo\u00eb \U0001F511\"\ns = '''\u00e9'''"),
       true, ""},
      {"non-ASCII after a value", kMinimal + "x = 1 \u00e9\n", false, "non-ASCII"},
      {"non-ASCII bare key", kMinimal + "\u00e9 = 1\n", false, "line 15"},
      {"non-ASCII in an array", kMinimal + "x = [\"a\", \ufe50]\n", false, "non-ASCII"},
      {"quote inside a bare value", std::string("h=1\"\u01e3"), false, "non-ASCII character outside a string at line 1"},
      {"quote after a bare value, closed", kMinimal + "x = 1'\u01e3'\n", false, "line 15"},
      {"quote after a float's dot", kMinimal + "x = 1.\"\u01e3\"\n", false, "line 15"},
      {"non-ASCII after a closed string", kMinimal + "x = \"a\"\u01e3\n", false, "line 15"},
      {"non-ASCII in quoted keys and values",
       kMinimal + "a.\"\u01e3\" = 1\n[t.\"\u01e3\"]\nx = { \"\u01e3\" = 1, b.'\u01e3' = 2 }\ny = [\n  \"\u01e3\",\n  '\u00e9']\n"
                  "[[arr.\"\u01e3\"]]\nz = \"\"\"\n\u01e3\"\"\"\n",
       true, ""},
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

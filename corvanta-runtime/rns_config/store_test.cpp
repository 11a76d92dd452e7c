// The configuration text store on real files: the transport switch, the line parsers, the
// summary of interfaces, seeding an identity's file and the modes of what it writes.

#include "corvanta-runtime/rns_config/store.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir_testing.hpp"

namespace corvanta::runtime {
namespace store_test {

namespace fs = std::filesystem;

// Binary mode puts "\r\n" and stray bytes such as \xE9 on disk unchanged. The temporary stream
// closes at the end of the statement, so the text is complete before the next call reads it.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened gives nothing rather than "", so a missing file never compares
// equal to an expected empty text.
std::optional<std::string> file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// stat() follows symbolic links, so this is the mode of the file a name leads to; tests that care
// about the link itself ask is_symlink. The mask leaves the nine permission bits and drops the
// file type.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(RnsConfigStore, TransportSwitchReadAndSetInPlace) {
  struct Case {
    const char* what;
    std::string before;
    // What config_enable_transport reports for `before`, ahead of any write.
    bool read;
    std::string after_on;  // the file once the switch is set on
  };
  // Whole files are compared, so a change to an unrelated line fails the row. The rewritten line
  // keeps its indentation but loses a trailing comment: "Yes # comment" becomes plain "True". A
  // missing section goes in front of the existing text with one blank line between, while a
  // missing key goes directly above the next header, after the blank lines that end the section.
  const std::vector<Case> cases = {
      {"spaced header", "[ reticulum ]\nenable_transport = no\n", false, "[ reticulum ]\nenable_transport = True\n"},
      {"capital header", "[RETICULUM]\nenable_transport = 1\n", true, "[RETICULUM]\nenable_transport = True\n"},
      {"double-bracket header is no section", "[[reticulum]]\nenable_transport = yes\n", false,
       "[reticulum]\nenable_transport = True\n\n[[reticulum]]\nenable_transport = yes\n"},
      {"a subsection inside does not end it", "[reticulum]\n  [[sub]]\n  enable_transport = on\n[logging]\n", true,
       "[reticulum]\n  [[sub]]\n  enable_transport = True\n[logging]\n"},
      {"yes with a comment", "[reticulum]\nenable_transport = Yes # comment\n", true,
       "[reticulum]\nenable_transport = True\n"},
      {"true in single quotes", "[reticulum]\nenable_transport = 'true'\n", true,
       "[reticulum]\nenable_transport = True\n"},
      {"another word reads off", "[reticulum]\nenable_transport = enabled\n", false,
       "[reticulum]\nenable_transport = True\n"},
      {"inserted before the next header after the blank lines",
       "[reticulum]\nshare_instance = Yes\n\n\n[logging]\nloglevel = 4\n", false,
       "[reticulum]\nshare_instance = Yes\n\n\nenable_transport = True\n[logging]\nloglevel = 4\n"},
      {"indentation kept", "[reticulum]\n\t  enable_transport = False\n", false,
       "[reticulum]\n\t  enable_transport = True\n"},
      {"CRLF in, LF out, one final newline", "[reticulum]\r\nenable_transport = no\r\n[logging]\r\nloglevel = 4", false,
       "[reticulum]\nenable_transport = True\n[logging]\nloglevel = 4\n"},
      {"no section", "[logging]\nloglevel = 4\n", false, "[reticulum]\nenable_transport = True\n\n[logging]\nloglevel = 4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::TempDir dir("store");
    write_text(dir / "config", c.before);
    EXPECT_EQ(config_enable_transport(dir.path()), c.read);
    // True is expected even for rows that already read as on: "enable_transport = 1" is still
    // rewritten to "True", and the return value reports the write, not a change of meaning.
    ASSERT_TRUE(set_config_enable_transport(dir.path(), true));
    EXPECT_EQ(file_text(dir / "config"), c.after_on);
    EXPECT_TRUE(config_enable_transport(dir.path()));
    // The backup must match byte for byte, so the CRLF row keeps its "\r\n" and its missing final
    // newline there although the new file has neither.
    EXPECT_EQ(file_text(dir / "config.backup"), c.before) << "the previous file is kept";
  }
}

TEST(RnsConfigStore, SwitchOnAMissingFileWritesTheDefaultTextWithoutBackup) {
  for (bool on : {true, false}) {
    base::TempDir dir("store");
    // Two levels are missing, so the call has to create the parent as well, and the mode checks
    // below cover both directories.
    const auto config_dir = dir / "nested" / "reticulum";
    ASSERT_TRUE(set_config_enable_transport(config_dir, on));
    std::string expected = default_rns_config_text();
    // 24 is the length of "enable_transport = False": 16 for the key, 3 for " = " and 5 for the
    // value. If the default text lacked that line, find() would give npos and replace() would
    // throw, failing the test.
    if (on) expected.replace(expected.find("enable_transport = False"), 24, "enable_transport = True");
    EXPECT_EQ(file_text(config_dir / "config"), expected);
    EXPECT_FALSE(fs::exists(config_dir / "config.backup"));
    // The file may hold access-code passphrases and the rpc key: owner-only whatever the umask.
    EXPECT_EQ(mode_of(config_dir / "config"), 0600u);
    EXPECT_EQ(mode_of(config_dir), 0700u);
    EXPECT_EQ(mode_of(dir / "nested"), 0700u);
  }
}

// Whatever the previous file was, the backup is an owner-only file of its text, apart from the
// new file and from any other name the old one had, and no temporary name stays behind.
TEST(RnsConfigStore, EveryWriteKeepsThePreviousTextAsAnOwnerOnlyBackup) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to this pointer. They must return void because
    // ASSERT_TRUE expands to a plain return; a failure there leaves the lambda, not the test.
    void (*prepare)(const fs::path& dir);
  };
  // Each row defeats one shortcut for making the backup. Keeping the old file's mode would show
  // 0644, renaming or hard-linking the old file would share its data with "elsewhere", and
  // renaming a link would leave a link as the backup.
  const std::vector<Case> cases = {
      {"a file written here", [](const fs::path& dir) { ASSERT_TRUE(write_rns_config_text(dir, "before\n")); }},
      {"a file others may read",
       [](const fs::path& dir) {
         write_text(dir / "config", "before\n");
         // Set explicitly so that the starting mode does not depend on the umask of the test run.
         fs::permissions(dir / "config", fs::perms(0644));
       }},
      {"a file with a second name",
       [](const fs::path& dir) {
         ASSERT_TRUE(write_rns_config_text(dir, "before\n"));
         fs::create_hard_link(dir / "config", dir / "elsewhere");
       }},
      {"a symbolic link",
       [](const fs::path& dir) {
         write_text(dir / "elsewhere", "before\n");
         // The link's target is already owner-only, so the mode check cannot tell it from a real
         // backup; the link and identity checks below have to.
         fs::permissions(dir / "elsewhere", fs::perms(0600));
         fs::create_symlink(dir / "elsewhere", dir / "config");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::TempDir temp("store");
    const fs::path dir = temp.path();
    c.prepare(dir);
    // Only the hard link and symbolic link rows create this name. It is looked up before the
    // writes, so the later counts rest on what the row prepared.
    const bool elsewhere = fs::exists(dir / "elsewhere");
    ASSERT_TRUE(write_rns_config_text(dir, "second\n"));
    EXPECT_EQ(file_text(dir / "config"), "second\n");
    EXPECT_EQ(file_text(dir / "config.backup"), "before\n");
    EXPECT_EQ(mode_of(dir / "config.backup"), 0600u);
    EXPECT_FALSE(fs::is_symlink(dir / "config.backup"));
    if (elsewhere) {
      // equivalent() compares the files behind the names, so it catches a backup that still shares
      // storage with the other name. The next check catches a write that went through the link and
      // changed the other file.
      EXPECT_FALSE(fs::equivalent(dir / "config.backup", dir / "elsewhere"));
      EXPECT_EQ(file_text(dir / "elsewhere"), "before\n");
    }
    // The second round starts with a backup already present: it must be replaced, so "before"
    // gives way to "second".
    ASSERT_TRUE(write_rns_config_text(dir, "third\n"));
    EXPECT_EQ(file_text(dir / "config.backup"), "second\n");
    EXPECT_EQ(file_text(dir / "config"), "third\n");
    size_t names = 0;
    // Two names are expected, "config" and "config.backup", or three with "elsewhere"; a leftover
    // temporary file would raise the count.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++names;
    EXPECT_EQ(names, elsewhere ? 3u : 2u);
  }
}

TEST(RnsConfigStore, ReadRefusesMissingAndNonUtf8Files) {
  base::TempDir dir("store");
  EXPECT_EQ(read_rns_config_text(dir.path()), std::nullopt);
  // \xE9 opens a three-byte UTF-8 sequence, but a newline follows, so the whole file is refused
  // even though its section header is plain ASCII.
  write_text(dir / "config", "[reticulum]\n# caf\xE9\n");
  EXPECT_EQ(read_rns_config_text(dir.path()), std::nullopt);
  EXPECT_FALSE(config_enable_transport(dir.path()));
  // The lists exist even without a readable file. Were the "auto" key absent, operator[] would add
  // a null, which is not equal to an empty array.
  EXPECT_EQ(config_interfaces_json(dir.path())["auto"], nlohmann::json::array());
  // An unreadable file is replaced by the default text and survives as the backup.
  ASSERT_TRUE(set_config_enable_transport(dir.path(), false));
  // Switching off leaves the default text as it is, since that text already says "enable_transport
  // = False".
  EXPECT_EQ(file_text(dir / "config"), default_rns_config_text());
  EXPECT_EQ(file_text(dir / "config.backup"), "[reticulum]\n# caf\xE9\n");
}

TEST(RnsConfigStore, LineParsers) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> strict;
    std::optional<std::pair<std::string, std::string>> plain;
  };
  using P = std::pair<std::string, std::string>;
  // An opening quote that never closes still shields the "#", so the unbalanced row keeps all its
  // text, and a lone quote is not a pair to remove. The plain parser knows no comments, which is
  // why "# k = v" yields the key "# k". Only the plain parser lower-cases "ÄÖ".
  const std::vector<Case> cases = {
      {"  Key = Value  ", P{"key", "Value"}, P{"key", "Value"}},
      {"k = \"a # b\" # note", P{"k", "a # b"}, P{"k", "\"a # b\" # note"}},
      {"k = 'x'", P{"k", "x"}, P{"k", "'x'"}},
      {"k = \"unbalanced # rest", P{"k", "\"unbalanced # rest"}, P{"k", "\"unbalanced # rest"}},
      {"k = '", P{"k", "'"}, P{"k", "'"}},
      {"# k = v", std::nullopt, P{"# k", "v"}},
      {"= v", std::nullopt, P{"", "v"}},
      {"no equals", std::nullopt, std::nullopt},
      {"ÄÖ Key = v", P{"ÄÖ key", "v"}, P{"äö key", "v"}},
      {"k = a = b", P{"k", "a = b"}, P{"k", "a = b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_config_line(c.line), c.strict);
    EXPECT_EQ(split_config_key_value(c.line), c.plain);
  }
  EXPECT_EQ(config_kv_line("  \t shared_instance_port = 37428", "shared_instance_port", uint16_t{37430}),
            "  \t shared_instance_port = 37430");
  // The three bytes are U+2003, an em space, which must be copied whole; the escape ends before
  // "x" because "x" is no hexadecimal digit. 65535 is the largest value the overload takes.
  EXPECT_EQ(config_kv_line("\xE2\x80\x83x = 1", "x", uint16_t{65535}), "\xE2\x80\x83x = 65535") << "Unicode indentation";
  EXPECT_EQ(split_config_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  // A lone "\r" inside a line is text, not a line break.
  EXPECT_EQ(split_config_lines("a\rb\n"), (std::vector<std::string>{"a\rb"}));
  EXPECT_EQ(join_config_lines({"a", "", "b"}), "a\n\nb\n");
}

TEST(RnsConfigStore, InterfacesSummaryScansLines) {
  // "Early Host" has target_host above its type line, and that key is missing from the expected
  // entry; listen_on makes it a server. The repeated target_port keeps the last value, 4243.
  // Interface_type stands in for type and is reported as "type". The UDP, untyped and multi-radio
  // subsections appear in no list.
  const std::string text =
      "[reticulum]\n"
      "[interfaces]\n"
      "  [[Early Host]]\n"
      "    target_host = 10.0.0.1\n"
      "    type = BackboneInterface\n"
      "    listen_on = 0.0.0.0\n"
      "  [[ Spaced ]]\n"
      "    type = TCPClientInterface\n"
      "    Target_Host = \"hub.example\" # quoted\n"
      "    target_port = 4242\n"
      "    target_port = 4243\n"
      "  [[Udp]]\n"
      "    type = UDPInterface\n"
      "  [[Untyped]]\n"
      "    enabled = yes\n"
      "  [[Paused]]\n"
      "    interface_type = AutoInterface\n"
      "    interface_enabled = false\n"
      "  [[Radio]]\n"
      "    type = RNodeInterface\n"
      "    port = /dev/ttyUSB0\n"
      "  [[Multi]]\n"
      "    type = RNodeMultiInterface\n"
      "[logging]\n"
      "    loglevel = 4\n";
  const auto summary = config_interfaces_json_of(text);
  // Object keys compare without regard to order, while the order of entries inside a list counts.
  const auto expected = nlohmann::json::parse(R"({
    "backbone_server": [{"name": "Early Host", "type": "BackboneInterface", "listen_on": "0.0.0.0"}],
    "backbone_client": [],
    "tcp_client": [{"name": "Spaced", "type": "TCPClientInterface", "target_host": "\"hub.example\" # quoted",
                    "target_port": "4243"}],
    "tcp_server": [],
    "auto": [{"name": "Paused", "type": "AutoInterface", "interface_enabled": "false"}],
    "rnode": [{"name": "Radio", "type": "RNodeInterface", "port": "/dev/ttyUSB0"}]
  })");
  EXPECT_EQ(summary, expected) << summary.dump(2);
  base::TempDir dir("store");
  write_text(dir / "config", text);
  EXPECT_EQ(config_interfaces_json(dir.path()), expected);
}

TEST(RnsConfigStore, SectionEnabledReadsTheFlagAsTheInstanceDoes) {
  struct Case {
    nlohmann::json entry;
    bool enabled;
  };
  // Text is trimmed and compared without case. A recognised "enabled" settles the matter, so "1"
  // wins over an interface_enabled of "no"; an unknown word such as "maybe" passes the decision on
  // to interface_enabled. The number 0 is not text and so does not switch anything off, nor does
  // an entry that is no object.
  const std::vector<Case> cases = {
      {{{"enabled", " FALSE "}}, false},
      {{{"enabled", "Off"}}, false},
      {{{"enabled", "yes"}}, true},
      {{{"enabled", "1"}, {"interface_enabled", "no"}}, true},
      {{{"interface_enabled", "false"}}, false},  // a pause written on an interface_enabled line
      {{{"enabled", "maybe"}, {"interface_enabled", "0"}}, false},
      {{{"enabled", 0}}, true},
      {{{"name", "x"}}, true},
      {nlohmann::json::array(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(section_enabled(c.entry), c.enabled) << c.entry;
}

TEST(RnsConfigStore, SeedingDropsOnlyABareDefaultInterface) {
  const std::string head = "[reticulum]\nshare_instance = Yes\n\n[interfaces]\n";
  struct Case {
    const char* what;
    std::string source;
    std::string seeded;
  };
  // Dropping the subsection takes everything up to the next header, including its comment and
  // blank line. The last row has an automatic interface under another name, which stays, and its
  // text must not gain a final newline on the way.
  const std::vector<Case> cases = {
      {"bare default dropped with its comments",
       head + "  [[Default Interface]]\n    type = AutoInterface\n    # on by default\n    enabled = Yes\n\n"
              "  [[Hub]]\n    type = TCPClientInterface\n",
       head + "  [[Hub]]\n    type = TCPClientInterface\n"},
      {"quoted, lower-case type, last in file",
       head + "  [[Default Interface]]\n    interface_type = \"autointerface\"\n",
       head},
      {"a further key keeps it",
       head + "  [[Default Interface]]\n    type = AutoInterface\n    enabled = Yes\n    group_id = x\n",
       head + "  [[Default Interface]]\n    type = AutoInterface\n    enabled = Yes\n    group_id = x\n"},
      {"another type keeps it", head + "  [[Default Interface]]\n    type = UDPInterface\n",
       head + "  [[Default Interface]]\n    type = UDPInterface\n"},
      {"no type keeps it", head + "  [[Default Interface]]\n    enabled = Yes\n",
       head + "  [[Default Interface]]\n    enabled = Yes\n"},
      {"no final newline stays without", head + "  [[Other]]\n    type = AutoInterface",
       head + "  [[Other]]\n    type = AutoInterface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::TempDir dir("seed");
    // Only the source directory is made here; creating "id/reticulum" is left to the seeding call.
    fs::create_directories(dir / "app");
    write_text(dir / "app" / "config", c.source);
    prepare_identity_rns_config(dir / "app", dir / "id" / "reticulum");
    EXPECT_EQ(file_text(dir / "id" / "reticulum" / "config"), c.seeded);
    // The source was written with the ordinary mode of the test process, so 0600 shows that the
    // seeded file does not depend on it.
    EXPECT_EQ(mode_of(dir / "id" / "reticulum" / "config"), 0600u);
    // A second seeding leaves the identity's own file alone.
    write_text(dir / "app" / "config", "changed\n");
    prepare_identity_rns_config(dir / "app", dir / "id" / "reticulum");
    EXPECT_EQ(file_text(dir / "id" / "reticulum" / "config"), c.seeded);
  }
}

}  // namespace store_test
}  // namespace corvanta::runtime

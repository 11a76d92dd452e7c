// The interface editors on real files. Every text they write is read back by the instance's
// own reader and factory: what counts is the interface the node would build.

#include "corvanta-runtime/rns_config/editors.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <span>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "rns-runtime/config/config.hpp"
#include "rns-runtime/config/interface_factory.hpp"

namespace corvanta::runtime {
namespace editors_test {

namespace fs = std::filesystem;
using Kind = rns::runtime::InterfaceConfigError::Kind;

// Only the key is lowercased before the compare, so a group's entries match only when they are
// written in lower case themselves: a file's "Enabled" is found through an entry "enabled".
bool managed_key_for_test(const std::string& key, std::span<const ManagedKeys> groups) {
  const auto lower = lower_ascii(key);
  for (auto group : groups)
    if (std::find(group.begin(), group.end(), lower) != group.end()) return true;
  return false;
}

// Binary mode writes "\r\n" and NUL bytes as the case spells them. The stream is a temporary that
// is closed at the end of the statement, so the whole text is on disk before an editor opens the
// file.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// An unreadable file gives nothing rather than an empty text, so a comparison with the expected
// string fails for a missing file instead of passing as empty.
std::optional<std::string> file_text(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// What the node would build from the file: interface name to its settings or its error.
std::map<std::string, std::expected<rns::runtime::InterfaceConfig, rns::runtime::InterfaceConfigError>> built(
    const std::string& text) {
  std::map<std::string, std::expected<rns::runtime::InterfaceConfig, rns::runtime::InterfaceConfigError>> out;
  // A text the reader refuses is recorded as a failure here, together with the text itself, and
  // yields an empty map. Callers that only want to know that the file parses can therefore drop
  // the result.
  auto config = rns::runtime::parse_config(text);
  EXPECT_TRUE(config) << (config ? "" : config.error().text()) << "\n" << text;
  if (!config) return out;
  // The error of a single interface stays in the map as its value, so a paused interface is still
  // listed under its name. With a repeated name, emplace keeps the first one.
  for (auto& one : rns::runtime::synthesize_interfaces(*config)) out.emplace(one.name, std::move(one.config));
  return out;
}

// An interface that cannot be built for some other reason does not count as paused. An edit that
// damaged the settings while pausing is told apart this way.
bool disabled(const std::expected<rns::runtime::InterfaceConfig, rns::runtime::InterfaceConfigError>& config) {
  return !config && config.error().kind == Kind::Disabled;
}

// Ends right after the `interfaces` header, so a case can append subsections directly and they
// belong to that section.
const std::string kHead = "[reticulum]\nshare_instance = No\n\n[interfaces]\n";
// Carries no flag line. Cases about pausing append the flag they need, which then stands after
// target_port as the last key of the subsection.
const std::string kHub = "  [[Hub]]\n    type = TCPClientInterface\n    target_host = 10.0.0.5\n    target_port = 4242\n";

// Compares the whole text, so a moved blank line or a changed neighbour fails as surely as a
// missing subsection.
TEST(InterfaceEditors, InsertPlacesTheSubsection) {
  // Brings its own blank line in front and its own line end behind. The expected texts count on
  // both: before [logging] the section follows the existing blank line and the next header comes
  // directly after it.
  const std::string section = "\n  [[New]]\n    type = AutoInterface\n    enabled = true\n";
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // The case without the section also lacks a final line end. One is added first, then a blank
  // line and the new header, so "No" is followed by "\n\n[interfaces]\n". A header named only in a
  // comment counts as absent, and one with spaces inside the brackets or a comment behind it
  // counts as present.
  const std::vector<Case> cases = {
      {"at the end of the interfaces section, after its blank lines", kHead + kHub + "\n",
       kHead + kHub + "\n" + section},
      {"before a following logging section", kHead + kHub + "\n[logging]\nloglevel = 4\n",
       kHead + kHub + "\n" + section + "[logging]\nloglevel = 4\n"},
      {"into a file without the section", "[reticulum]\nshare_instance = No",
       "[reticulum]\nshare_instance = No\n\n[interfaces]\n" + section},
      {"the header only inside a comment", "# put [interfaces] last\n[reticulum]\n",
       "# put [interfaces] last\n[reticulum]\n\n[interfaces]\n" + section},
      {"a header followed by a comment", "[reticulum]\n[interfaces]  # mine\n" + kHub + "[logging]\n",
       "[reticulum]\n[interfaces]  # mine\n" + kHub + section + "[logging]\n"},
      {"a spaced header", "[ interfaces ]\n" + kHub, "[ interfaces ]\n" + kHub + section},
      {"an empty text", "", "\n[interfaces]\n" + section},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto after = insert_interface_section(c.before, section);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, c.after);
    // The exact text could be right and still mean something else to the node, so the result is
    // also parsed and the new name looked up among the interfaces.
    EXPECT_TRUE(built(*after).contains("New"));
  }
}

// Runs each editor on a real file and compares every byte of the result. A case without an
// expected text stands for a refusal.
TEST(InterfaceEditors, EditsKeepEveryOtherLineAndBuildTheNewInterface) {
  const ManagedKeys tcp_groups[] = {kCommonKeys, kAccessCodeKeys, kTcpClientKeys};
  // Leaves out the access-code keys on purpose. The LoRa update thus treats network_name and
  // passphrase as unmanaged and must carry them over, where the TCP groups would let the new lines
  // replace them.
  const ManagedKeys lora_groups[] = {kCommonKeys, kLoraKeys};
  const std::string relay = "  [[Relay]]\n    type = TCPClientInterface\n    target_host = 10.0.0.9\n    target_port = 1\n";
  const std::string radio =
      "  [[Radio]]\n    type = RNodeInterface\n    port = /dev/ttyUSB0\n    frequency = 868000000\n"
      "    bandwidth = 125000\n    spreadingfactor = 8\n    codingrate = 5\n    txpower = 7\n"
      "    network_name = hand written\n    passphrase = kept\n";
  // Differs from the subsection in the file in port, frequency, bandwidth, spreading factor and
  // power, so an old managed line that survived the update would show in the comparison.
  LoraSettings lora{.name = "Radio", .port = "/dev/ttyUSB1", .frequency = 915000000, .bandwidth = 250000,
                    .spreading_factor = 9, .coding_rate = 5, .tx_power = 17};
  struct Case {
    const char* what;
    std::string before;
    std::function<bool(const fs::path&)> edit;
    std::optional<std::string> after;  // nothing: the editor answers false and writes nothing
  };
  // Line ends become "\n", except where that would change a value. " one\r\n" is written as "
  // one\n", but " two\r\r\n" reads as " two" plus one CR of its own. Writing " two\r\n" would lose
  // that CR on the next read, so both stay. Replacing a section also takes the blank lines before
  // it; otherwise each rewrite with the builder's leading blank line would make the file one line
  // longer.
  const std::vector<Case> cases = {
      {"adding an existing name replaces it", kHead + kHub + "\n[logging]\n",
       [](const fs::path& d) { return add_interface_to_config(d, "Hub", tcp_client_lines("Hub", "h2", 7, {})); },
       kHead + "\n  [[Hub]]\n    type = TCPClientInterface\n    target_host = h2\n    target_port = 7\n"
               "    enabled = true\n[logging]\n"},
      {"update keeps a hand-written key and drops the old host",
       kHead + "  [[Hub]]\n    type = TCPClientInterface\n    # note\n    target_host = old\n"
               "    announce_rate_target = 3600\n    target_port = 4242\n",
       [](const fs::path& d) { return update_tcp_connection_in_config(d, "Hub", "Hub", "new.example", 4243, {}); },
       kHead + "\n  [[Hub]]\n    type = TCPClientInterface\n    target_host = new.example\n    target_port = 4243\n"
               "    enabled = true\n    announce_rate_target = 3600\n"},
      {"rename onto an existing name leaves one", kHead + kHub + relay,
       [](const fs::path& d) { return update_tcp_connection_in_config(d, "Hub", "Relay", "10.0.0.7", 99, {}); },
       kHead + "\n  [[Relay]]\n    type = TCPClientInterface\n    target_host = 10.0.0.7\n    target_port = 99\n"
               "    enabled = true\n"},
      {"a LoRa update keeps hand-written access-code keys", kHead + radio,
       [&](const fs::path& d) { return update_interface_in_config(d, "Radio", "Radio", lora_interface_section(lora), lora_groups); },
       kHead + lora_interface_section(lora) + "    network_name = hand written\n    passphrase = kept\n"},
      {"updating a missing subsection", kHead + kHub,
       [&](const fs::path& d) {
         // Nothing is named "Gone", so the update has no old keys to carry over and must answer
         // false instead of adding the subsection.
         return update_interface_in_config(d, "Gone", "Gone", tcp_client_lines("Gone", "h", 1, {}), tcp_groups);
       },
       std::nullopt},
      {"pausing rewrites Enabled = Yes in place",
       kHead + "  [[Hub]]\n    type = TCPClientInterface\n      Enabled = Yes\n    target_host = h\n    target_port = 1\n",
       [](const fs::path& d) { return set_interface_enabled_in_config(d, "Hub", false); },
       kHead + "  [[Hub]]\n    type = TCPClientInterface\n      enabled = false\n    target_host = h\n    target_port = 1\n"},
      {"pausing beside a flag key that differs only in case keeps each key as the reader takes it",
       kHead + "  [[Hub]]\n    type = TCPClientInterface\n    Enabled = yes\n    enabled = yes\n    target_host = h\n",
       [](const fs::path& d) { return set_interface_enabled_in_config(d, "Hub", false); },
       kHead + "  [[Hub]]\n    type = TCPClientInterface\n    Enabled = false\n    enabled = false\n    target_host = h\n"},
      {"a pause keeps a multi-line value whose line ends in its own CR, line ends made plain",
       kHead + kHub + "    description = '''\n one\r\n two\r\r\n'''\n    enabled = yes\r\n",
       [](const fs::path& d) { return set_interface_enabled_in_config(d, "Hub", false); },
       kHead + kHub + "    description = '''\n one\n two\r\r\n'''\n    enabled = false\n"},
      {"pausing without an enabled line inserts one after the type", kHead + "  [[Hub]]\n    target_host = h\n    type = TCPClientInterface\n    target_port = 1\n",
       [](const fs::path& d) { return set_interface_enabled_in_config(d, "Hub", false); },
       kHead + "  [[Hub]]\n    target_host = h\n    type = TCPClientInterface\n    enabled = false\n    target_port = 1\n"},
      {"pausing an interface_enabled line keeps its key", kHead + kHub + "    interface_enabled = on\n",
       [](const fs::path& d) { return set_interface_enabled_in_config(d, "Hub", false); },
       kHead + kHub + "    interface_enabled = false\n"},
      {"resuming", kHead + kHub + "    enabled = false\n",
       [](const fs::path& d) { return set_interface_enabled_in_config(d, "Hub", true); }, kHead + kHub + "    enabled = true\n"},
      {"pausing a missing subsection", kHead + kHub,
       [](const fs::path& d) { return set_interface_enabled_in_config(d, "Other", false); }, std::nullopt},
      {"removal takes blank and comment lines up to the next header",
       kHead + kHub + "\n    # about relay\n\n" + relay,
       [](const fs::path& d) { return remove_interface_from_config(d, "Hub"); }, kHead + relay},
      {"writing a section again leaves the text as it stood", kHead + relay + tcp_client_lines("Hub", "h2", 7, {}),
       [](const fs::path& d) { return add_interface_to_config(d, "Hub", tcp_client_lines("Hub", "h2", 7, {})); },
       kHead + relay + tcp_client_lines("Hub", "h2", 7, {})},
      {"removal takes the blank lines before the subsection", kHead + relay + "\n \n" + kHub,
       [](const fs::path& d) { return remove_interface_from_config(d, "Hub"); }, kHead + relay},
      {"an empty removal list only normalises line ends", "[interfaces]\r\n" + kHub + "  [[X]]\r\n    type = AutoInterface",
       [](const fs::path& d) { return remove_interfaces_from_config(d, {}); },
       "[interfaces]\n" + kHub + "  [[X]]\n    type = AutoInterface\n"},
      {"a refused name", kHead + kHub,
       [](const fs::path& d) { return add_interface_to_config(d, "a=b", tcp_client_lines("a=b", "h", 1, {})); },
       std::nullopt},
      {"a host with #", kHead + kHub,
       [](const fs::path& d) { return update_tcp_connection_in_config(d, "Hub", "Hub", "h#x", 1, {}); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory for each case, so neither the config nor a backup left by one case can be seen
    // by the next.
    base::TempDir dir("editors");
    write_text(dir / "config", c.before);
    // The answer is checked against the file too: true must come with the expected text, and false
    // with the old one.
    EXPECT_EQ(c.edit(dir.path()), c.after.has_value());
    if (!c.after) {
      EXPECT_EQ(file_text(dir / "config"), c.before);
      // A refusal has to come before the first write to the directory, so not even a backup may
      // appear beside the untouched config.
      EXPECT_FALSE(fs::exists(dir / "config.backup"));
      continue;
    }
    const auto after = file_text(dir / "config");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *c.after);
    built(*after);  // the instance reads it
  }
}

// Follows one file through add, pause, update and removal. Each step starts from what the previous
// one wrote, so their order matters.
TEST(InterfaceEditors, TheNodeBuildsWhatTheEditorsWrote) {
  base::TempDir dir("editors");
  ASSERT_TRUE(add_interface_to_config(dir.path(), "Hub", tcp_client_lines("Hub", "10.0.0.5", 4242, {})));
  EXPECT_EQ(file_text(dir / "config"),
            "\n[interfaces]\n\n  [[Hub]]\n    type = TCPClientInterface\n    target_host = 10.0.0.5\n"
            "    target_port = 4242\n    enabled = true\n")
      << "a missing file starts empty";
  ASSERT_TRUE(set_interface_enabled_in_config(dir.path(), "Hub", false));
  auto now = built(*file_text(dir / "config"));
  // Both readers are asked after the pause: the node's factory must report the interface as
  // disabled, and the JSON listing must show the same flag as off.
  EXPECT_TRUE(disabled(now.at("Hub")));
  EXPECT_FALSE(section_enabled(config_interfaces_json(dir.path())["tcp_client"][0]));

  // The access-code options are given here for the first time, so the update must add key lines
  // that the old subsection did not have.
  ASSERT_TRUE(update_tcp_connection_in_config(dir.path(), "Hub", "Hub", "10.0.0.6", 4243, {"net", "pw", 12}));
  now = built(*file_text(dir / "config"));
  // The new lines end in "enabled = true" and the flag is a managed key, so the old "enabled =
  // false" is replaced and not carried over.
  ASSERT_TRUE(now.at("Hub")) << "an update resumes";
  // This reference points into the map `now`, so it may only be used until `now` is assigned again
  // further down.
  const auto& client = std::get<rns::iface::TcpClientConfig>(*now.at("Hub"));
  EXPECT_EQ(client.target_host, "10.0.0.6");
  EXPECT_EQ(client.target_port, 4243);
  auto config = rns::runtime::parse_config(*file_text(dir / "config"));
  // The section is looked up inside `config`, which is kept in a variable so that it outlives the
  // reading of the common settings.
  const auto common = rns::runtime::read_common_settings(*rns::runtime::interface_section(*config, "Hub"));
  EXPECT_EQ(common.network_name, "net");
  EXPECT_EQ(common.passphrase, "pw");
  EXPECT_EQ(common.ifac_size, 12u);

  ASSERT_TRUE(add_interface_to_config(dir.path(), "Local", auto_interface_lines({.name = "Local"})));
  // "Absent" was never in the file. Removal still answers true, because the state asked for, none
  // of these names present, is reached.
  ASSERT_TRUE(remove_interfaces_from_config(dir.path(), std::vector<std::string>{"Hub", "Absent"}));
  now = built(*file_text(dir / "config"));
  EXPECT_EQ(now.size(), 1u);
  EXPECT_TRUE(now.contains("Local"));
}

// A hand-edited subsection may hold both flag keys: a pause is one that the node and the page
// both read as paused, and a resume one they both read as running.
TEST(InterfaceEditors, PauseAndResumeSetEveryFlagKeyTheReadersDecideBy) {
  base::TempDir dir("editors");
  // Both flag keys start as yes. If a pause changed just one of them, a reader that decides by the
  // other would still take the interface as running.
  write_text(dir / "config", kHead + kHub + "    interface_enabled = yes\n    enabled = yes\n");
  ASSERT_TRUE(set_interface_enabled_in_config(dir.path(), "Hub", false));
  EXPECT_EQ(file_text(dir / "config"), kHead + kHub + "    interface_enabled = false\n    enabled = false\n");
  EXPECT_TRUE(disabled(built(*file_text(dir / "config")).at("Hub")));
  EXPECT_FALSE(section_enabled(config_interfaces_json(dir.path())["tcp_client"][0]));

  // Starts from the paused file, so both keys are now false and both have to be turned back.
  ASSERT_TRUE(set_interface_enabled_in_config(dir.path(), "Hub", true));
  EXPECT_EQ(file_text(dir / "config"), kHead + kHub + "    interface_enabled = true\n    enabled = true\n");
  EXPECT_TRUE(built(*file_text(dir / "config")).at("Hub"));
  EXPECT_TRUE(section_enabled(config_interfaces_json(dir.path())["tcp_client"][0]));
}

// A subsection name the instance would read, with the number of times it occurs anywhere.
std::map<std::string, int> subsection_names(const std::string& text) {
  // Works line by line, without the reader's knowledge of multi-line values. A header-like line
  // inside such a value would be counted too, so it fits only texts that have none.
  std::map<std::string, int> out;
  for (const auto& line : split_config_lines(text))
    if (auto name = config_subsection_name(trim_config_text(line))) ++out[std::string(*name)];
  return out;
}

// Either outcome is accepted here. A refusal must leave the bytes alone, and a written file must
// parse, hold no name twice and have lost no interface other than the edited one.
TEST(InterfaceEditors, HandEditedTextsAreEditedSafelyOrLeftAlone) {
  // Each padding line is 107 bytes and the head is 46, so 9,800 lines are needed to reach
  // 1,048,576. The hub is appended last, which makes the editors get past all of it.
  std::string big = kHead;
  while (big.size() < (1u << 20)) big += "    # " + std::string(100, 'x') + "\n";
  big += kHub;
  std::string many = kHead;
  // The names run from "If 0" to "If 9999" and are all different, so the later check that each
  // name occurs once holds for this text as well.
  for (int i = 0; i < 10000; ++i) many += "  [[If " + std::to_string(i) + "]]\n    type = AutoInterface\n";
  many += kHub;
  struct Case {
    const char* what;
    std::string text;
  };
  // The two strings with a NUL are built with explicit lengths, 8 and 13, because a string made
  // from the bare literal would end at the NUL. In the invalid text, C3 announces a two-byte
  // character and 28 cannot be its second byte.
  const std::vector<Case> texts = {
      {"1 MB of comments", big},
      {"a byte-order mark", "\xEF\xBB\xBF" + kHead + kHub},
      {"NUL in a comment and a value", kHead + std::string("  # a\0b\n", 8) + kHub + std::string("    x = 1\0 2\n", 13)},
      {"invalid UTF-8", kHead + "# \xC3\x28\n" + kHub},
      {"unbalanced quotes", kHead + kHub + "    passphrase = \"open\n    note = 'x\n"},
      {"an unterminated subsection header", kHead + "  [[Broken\n    type = AutoInterface\n" + kHub},
      {"a spaced header of the same name", kHead + "  [[ Hub ]]\n    type = AutoInterface\n" + "  [[Other]]\n    type = AutoInterface\n"},
      {"10,000 subsections", many},
  };
  // The rename goes to "Other", which the text with the spaced header already has, so there it
  // also replaces an existing subsection.
  const std::vector<std::pair<const char*, std::function<bool(const fs::path&)>>> edits = {
      {"add", [](const fs::path& d) { return add_interface_to_config(d, "Hub", tcp_client_lines("Hub", "h", 1, {})); }},
      {"add new", [](const fs::path& d) { return add_interface_to_config(d, "Fresh", auto_interface_lines({.name = "Fresh"})); }},
      {"update", [](const fs::path& d) { return update_tcp_connection_in_config(d, "Hub", "Hub", "h2", 2, {}); }},
      {"rename", [](const fs::path& d) { return update_tcp_connection_in_config(d, "Hub", "Other", "h3", 3, {}); }},
      {"pause", [](const fs::path& d) { return set_interface_enabled_in_config(d, "Hub", false); }},
      {"remove", [](const fs::path& d) { return remove_interface_from_config(d, "Hub"); }},
  };
  for (const auto& t : texts) {
    for (const auto& [edit_name, edit] : edits) {
      SCOPED_TRACE(std::string(t.what) + " / " + edit_name);
      base::TempDir dir("editors");
      write_text(dir / "config", t.text);
      // Counted from the original text, since the edit that follows overwrites the file.
      const auto before = subsection_names(t.text);
      if (!edit(dir.path())) {
        EXPECT_EQ(file_text(dir / "config"), t.text) << "a refusal writes nothing";
        continue;
      }
      const auto after_text = file_text(dir / "config");
      ASSERT_TRUE(after_text);
      ASSERT_TRUE(rns::runtime::parse_config(*after_text)) << "written text the instance refuses";
      const auto after = subsection_names(*after_text);
      // A replacement that missed the old subsection, for example because its header was written
      // as [[ Hub ]], would leave the name in the file twice.
      for (const auto& [name, count] : after) EXPECT_EQ(count, 1) << name;
      for (const auto& [name, count] : before) {
        // Hub may disappear through a removal or a rename, and Other may be replaced by the
        // rename. Every other name has to survive.
        const bool edited = name == "Hub" || (std::string_view(edit_name) == "rename" && name == "Other");
        if (!edited) {
          EXPECT_TRUE(after.contains(name)) << "lost " << name;
        }
      }
    }
  }
}

using rns::runtime::ConfigSection;
using rns::runtime::ReticulumConfig;

// The pointer leads into `config` and is usable only while that object lives. The tests take null
// as the sign that no such interface exists.
const ConfigSection* interface_of(const ReticulumConfig& config, const std::string& name) {
  return rns::runtime::interface_section(config, name);
}

std::string text_value(const ConfigSection& section, const std::string& key) {
  const auto it = section.values.find(key);
  return it != section.values.end() && it->second.is_text() ? std::get<std::string>(it->second.value) : "<none>";
}

// Everything but the interfaces `edited` reads as before: the other sections, the interfaces
// section's own keys, and the other interfaces in their order.
void expect_others_unchanged(const ReticulumConfig& before, const ReticulumConfig& after,
                             const std::vector<std::string>& edited) {
  // Takes its argument by value, so the caller's readings stay complete. A name must leave both
  // the order list and the map, because the equality test at the end covers both.
  auto without = [&](ReticulumConfig config) {
    if (auto it = config.sections.find("interfaces"); it != config.sections.end()) {
      std::erase_if(it->second.subsection_order,
                    [&](const std::string& n) { return std::find(edited.begin(), edited.end(), n) != edited.end(); });
      for (const auto& name : edited) it->second.subsections.erase(name);
    }
    return config;
  };
  auto b = without(before), a = without(after);
  // A file without the section gains one.
  if (!b.sections.contains("interfaces") && a.sections.contains("interfaces") && a.sections["interfaces"] == ConfigSection{}) {
    // Reached only when the new section is empty once the edited interfaces are taken out. A stray
    // key in it would keep the section in place and make the comparison fail.
    a.sections.erase("interfaces");
    std::erase(a.section_order, "interfaces");
  }
  EXPECT_EQ(a, b);
}

// Puts the text under an `interfaces` header of its own and returns its first subsection by value,
// so the text should hold exactly one. The name is not part of the result and has to be checked
// separately.
ConfigSection reading_of(const std::string& section_text) {
  auto config = rns::runtime::parse_config("[interfaces]\n" + section_text);
  EXPECT_TRUE(config);
  return config->sections.at("interfaces").subsections.begin()->second;
}

// Hand-edited files through every editor that writes: each edit either writes a file whose
// reading is exactly what the edit means, or refuses and leaves the file as it was.
TEST(InterfaceEditors, HandEditedFilesReadAsEachEditMeantOrStayAsTheyWere) {
  // Has no header line, so each text can write the [[Hub]] header in its own way.
  const std::string hub_body = "    type = TCPClientInterface\n    target_host = 10.0.0.5\n    target_port = 4242\n";
  // The description holds lines that look like headers. Taken for real ones, they would place a
  // second Hub there and end the `interfaces` section at [logging].
  const std::string notes_with_headers =
      "  [[Notes]]\n    type = AutoInterface\n    description = \"\"\"\n[reticulum]\n  [[Hub]]\n[logging]\n\"\"\"\n";
  struct Text {
    const char* what;
    std::string text;
    // Tells whether Hub is an interface of this text. A [[Hub]] under another section does not
    // count.
    bool has_hub;
    bool broken;  // the reader refuses it: every edit must refuse
  };
  // The flag written over two lines must be replaced as a whole, or its second line would remain
  // as loose text. The Hub under [logging] has to stay even when the interface of that name is
  // removed.
  const std::vector<Text> texts = {
      {"header-like lines in an earlier multi-line value",
       kHead + notes_with_headers + "  [[Hub]]\n" + hub_body + "\n[logging]\nloglevel = 4\n", true, false},
      {"header-like lines in a multi-line value of the last interface", kHead + "  [[Hub]]\n" + hub_body + notes_with_headers,
       true, false},
      {"key lines that start with a bracket",
       kHead + "  [[Hub]]\n    type = TCPClientInterface\n    [x = 1\n    target_host = h\n    target_port = 1\n"
               "  [[Next]]\n    type = AutoInterface\n    [y] = 2\n",
       true, false},
      {"a multi-line value holding an enabled line", kHead + "  [[Hub]]\n" + hub_body + "    note = '''\n    enabled = false\n'''\n",
       true, false},
      {"a multi-line flag", kHead + "  [[Hub]]\n" + hub_body + "    enabled = '''\nyes'''\n", true, false},
      {"comments and headers with comments",
       "# [interfaces] comes last\n[reticulum]   # main\nshare_instance = No # off\n[interfaces] # here\n"
       "  # [[Hub]] was here\n  [[Hub]] # the hub\n" + hub_body + "    passphrase = \"a#b\"\n# [logging]\n",
       true, false},
      {"CRLF line ends",
       "[reticulum]\r\nshare_instance = No\r\n\r\n[interfaces]\r\n  [[Hub]]\r\n    type = TCPClientInterface\r\n"
       "    target_host = h\r\n    target_port = 1\r\n  [[Other Kind]]\r\n    type = AutoInterface\r\n",
       true, false},
      {"no interfaces section", "[reticulum]\nshare_instance = No\n\n[logging]\nloglevel = 4\n", false, false},
      {"interfaces first, a subsection of that name under another section",
       "[interfaces]\n  [[Hub]]\n" + hub_body + "[logging]\n  [[Hub]]\n    level = 1\n", true, false},
      {"nested subsections", kHead + "  [[Hub]]\n" + hub_body + "    [[[Sub]]]\n      x = 1\n  [[After]]\n    type = AutoInterface\n",
       true, false},
      {"a name written twice", kHead + "  [[Hub]]\n" + hub_body + "  [[Hub]]\n" + hub_body, true, true},
      {"an unterminated multi-line value", kHead + "  [[Hub]]\n" + hub_body + "    note = \"\"\"\n  [[Other]]\n", true, true},
  };
  const std::string fresh = auto_interface_lines({.name = "Fresh"});
  // Uses another host and port than any text and than the other edits, so a leftover old value
  // cannot pass for the new one.
  const std::string hub_again = tcp_client_lines("Hub", "h9", 9, {});
  const std::string restored = "  [[Hub]]\n    type = TCPClientInterface\n    target_host = back\n    target_port = 7\n";
  const ManagedKeys tcp_groups[] = {kCommonKeys, kAccessCodeKeys, kTcpClientKeys};
  // The updated interface: the new lines, then every key of the old one that no group manages,
  // as it was.
  auto updated = [&](const std::string& host, const std::string& port) {
    // Captures by copy because the check runs long after `updated` has returned, when its host and
    // port parameters are gone.
    return [=](const ConfigSection* old, const ConfigSection& now) {
      ASSERT_TRUE(old);
      // The four new keys come first, then the unmanaged old ones in their old order. For the text
      // with the multi-line note the list is type, target_host, target_port, enabled, note.
      std::vector<std::string> expected = {"type", "target_host", "target_port", "enabled"};
      for (const auto& key : old->key_order)
        if (!managed_key_for_test(key, tcp_groups)) expected.push_back(key);
      EXPECT_EQ(now.key_order, expected);
      EXPECT_EQ(text_value(now, "type"), "TCPClientInterface");
      EXPECT_EQ(text_value(now, "target_host"), host);
      EXPECT_EQ(text_value(now, "target_port"), port);
      EXPECT_EQ(text_value(now, "enabled"), "true");
      // Index 4 is the first key carried over. The values are compared whole, so a multi-line
      // value has to survive exactly.
      for (size_t i = 4; i < expected.size(); ++i) EXPECT_EQ(now.values.at(expected[i]), old->values.at(expected[i]));
      // Nested subsections are not carried over by an update: [[[Sub]]] is gone afterwards, while
      // a pause keeps it.
      EXPECT_TRUE(now.subsections.empty());
    };
  };
  auto flagged = [](bool enabled) {
    return [=](const ConfigSection* old, const ConfigSection& now) {
      ASSERT_TRUE(old);
      ConfigSection rest = now;
      ConfigSection before = *old;
      bool found = false;
      for (ConfigSection* s : {&rest, &before}) {
        // Loops over a copy of the key list, since the body erases from the original.
        for (const auto& key : std::vector<std::string>(s->key_order)) {
          const auto lower = lower_ascii(key);
          if (lower != "enabled" && lower != "interface_enabled") continue;
          // Only the new reading must show the requested state. In the old one the flag keys are
          // just taken out, so that the rest can be compared.
          if (s == &rest) {
            found = true;
            EXPECT_EQ(text_value(*s, key), enabled ? "true" : "false");
          }
          s->values.erase(key);
          std::erase(s->key_order, key);
        }
      }
      // Holds for an old subsection without a flag as well, because the editor inserts one then.
      EXPECT_TRUE(found);
      EXPECT_EQ(rest, before) << "only the flag changes";
    };
  };
  auto reads_as = [](const std::string& section_text) {
    return [=](const ConfigSection*, const ConfigSection& now) { EXPECT_EQ(now, reading_of(section_text)); };
  };
  struct Edit {
    const char* what;
    std::function<bool(const fs::path&, const std::string&)> edit;
    // Pausing, resuming and updating need an existing Hub. Adding, removing and rolling back
    // succeed without one.
    bool needs_hub;
    std::vector<std::string> edited;    // the interfaces it may change
    std::optional<std::string> result;  // the interface it leaves, checked by `check`
    // Gets the old Hub, which is null when the text had none, and the resulting interface. It
    // stays unset for the removal, which leaves nothing to check.
    std::function<void(const ConfigSection*, const ConfigSection&)> check;
  };
  const std::vector<Edit> edits = {
      {"add new", [&](const fs::path& d, const std::string&) { return add_interface_to_config(d, "Fresh", fresh); }, false,
       {"Fresh"}, "Fresh", reads_as(fresh)},
      {"add over Hub", [&](const fs::path& d, const std::string&) { return add_interface_to_config(d, "Hub", hub_again); },
       false, {"Hub"}, "Hub", reads_as(hub_again)},
      {"add to the text read", [&](const fs::path& d, const std::string& t) { return add_interface_to_config_text(d, t, "Fresh", fresh); },
       false, {"Fresh"}, "Fresh", reads_as(fresh)},
      {"update", [](const fs::path& d, const std::string&) { return update_tcp_connection_in_config(d, "Hub", "Hub", "h2", 2, {}); },
       true, {"Hub"}, "Hub", updated("h2", "2")},
      {"rename", [](const fs::path& d, const std::string&) { return update_tcp_connection_in_config(d, "Hub", "Renamed", "h3", 3, {}); },
       true, {"Hub", "Renamed"}, "Renamed", updated("h3", "3")},
      {"pause", [](const fs::path& d, const std::string&) { return set_interface_enabled_in_config(d, "Hub", false); }, true,
       {"Hub"}, "Hub", flagged(false)},
      {"resume", [](const fs::path& d, const std::string&) { return set_interface_enabled_in_config(d, "Hub", true); }, true,
       {"Hub"}, "Hub", flagged(true)},
      {"remove", [](const fs::path& d, const std::string&) { return remove_interface_from_config(d, "Hub"); }, false, {"Hub"},
       std::nullopt, nullptr},
      {"roll back to an old text",
       [&](const fs::path& d, const std::string& t) {
         // The editor receives a span over this array, so the array has to live until the call
         // returns.
         const std::string names[] = {"Hub"};
         return replace_interface_in_config_text(d, t, names, restored);
       },
       false, {"Hub"}, "Hub", reads_as(restored)},
  };
  for (const auto& t : texts) {
    const auto before = rns::runtime::parse_config(t.text);
    // Makes sure first that the reader really takes or refuses the text as the table says, as the
    // expected answers below are derived from that.
    ASSERT_EQ(before.has_value(), !t.broken) << t.what;
    for (const auto& e : edits) {
      SCOPED_TRACE(std::string(t.what) + " / " + e.what);
      base::TempDir dir("editors");
      write_text(dir / "config", t.text);
      const bool wrote = e.edit(dir.path(), t.text);
      // With no `interfaces` section, an update needs Hub and must answer false, while a removal
      // does not and must answer true. A text the reader refuses gives false for every edit.
      EXPECT_EQ(wrote, !t.broken && (t.has_hub || !e.needs_hub)) << "every sound edit of a file the reader takes is made";
      if (!wrote) {
        EXPECT_EQ(file_text(dir / "config"), t.text) << "a refusal writes nothing";
        continue;
      }
      const auto text = file_text(dir / "config");
      ASSERT_TRUE(text);
      const auto after = rns::runtime::parse_config(*text);
      ASSERT_TRUE(after) << *text;
      expect_others_unchanged(*before, *after, e.edited);
      for (const auto& name : e.edited) {
        // After a rename only "Renamed" may remain and Hub must be gone. The removal has no
        // result, so its Hub must be gone too.
        if (name != e.result.value_or("")) {
          EXPECT_FALSE(interface_of(*after, name)) << name << " stays\n" << *text;
        }
      }
      if (!e.result) continue;
      const auto* now = interface_of(*after, *e.result);
      ASSERT_TRUE(now) << *text;
      e.check(interface_of(*before, "Hub"), *now);
    }
  }
}

// Shows that edits from many threads all survive when each whole read-modify-write runs under one
// lock, as the editors ask of their callers.
TEST(InterfaceEditors, SixteenThreadsUnderTheLockLoseNothing) {
  base::TempDir dir("editors");
  ASSERT_TRUE(write_rns_config_text(dir.path(), default_rns_config_text()));
  std::mutex config_lock;  // the runtime's configuration lock
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "Auto " + std::to_string(i);
      {
        // The lock is released between adding and setting the flag, so other threads can write in
        // between. The second edit must then work on the file as it stands, not on what this
        // thread saw before.
        std::lock_guard hold(config_lock);
        // Failures are counted in an atomic and judged after the join, so one failing thread does
        // not stop the others.
        if (!add_interface_to_config(dir.path(), name, auto_interface_lines({.name = name}))) ++failures;
      }
      std::lock_guard hold(config_lock);
      // Even numbers are set to running and odd ones to paused, so a lost second edit shows for
      // the odd ones, which were added as enabled.
      if (!set_interface_enabled_in_config(dir.path(), name, i % 2 == 0)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const auto text = file_text(dir / "config");
  ASSERT_TRUE(text);
  const auto interfaces = built(*text);
  // Exactly the sixteen added interfaces are expected, so the default text written at the start
  // may not contribute one.
  ASSERT_EQ(interfaces.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    const auto& one = interfaces.at("Auto " + std::to_string(i));
    // For i = 3 the remainder is 1 and the interface must be paused; for i = 4 it is 0 and the
    // interface must run.
    EXPECT_EQ(disabled(one), i % 2 != 0) << i;
  }
  // The map from `built` cannot show a name twice, so repeats are looked for in the text itself.
  for (const auto& [name, count] : subsection_names(*text)) EXPECT_EQ(count, 1) << name;
}

}  // namespace editors_test
}  // namespace corvanta::runtime

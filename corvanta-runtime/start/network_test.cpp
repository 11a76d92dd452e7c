/*
 * Checks the port migration and the automatic transport decision. The migration runs against real
 * files in temporary directories, first with a table of exact before and after texts, then with
 * mutated configurations held to general rules. The transport decision is driven by hand-built
 * JSON and the hub table. The last test reads interfaces from a config file, which ties that JSON
 * shape to what the parser delivers.
 */
#include "corvanta-runtime/start/network.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/rns_config/store.hpp"

namespace corvanta::runtime {
namespace {

namespace fs = std::filesystem;

// Nothing means the file could not be read, which keeps a missing file distinct from an empty one
// in the comparisons.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Returns void because ASSERT_TRUE needs that. A failure leaves this helper but not the calling
// test, which goes on with the failure recorded.
void write_text(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(base::write_private_file(path, base::as_span(text)));
}

// Each case runs in its own directory and checks the outcome, the exact file text and whether a
// backup exists.
TEST(SharedInstancePorts, ConfigurationFilesAreMovedToTheMessengerPortsOrLeftAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> after;   // none: unchanged (and no backup)
    PortsOutcome outcome;
  };
  // Starts with a newline, so a blank line precedes [interfaces]. That line still belongs to
  // [reticulum], so an added key lands after it. The custom-port case therefore writes the blank
  // line itself and appends the tail without its first character.
  const std::string tail = "\n[interfaces]\n  [[TCP]]\n    type = TCPClientInterface\n";
  // The two bad-value cases also lack the control port, which shows that a bad key stops the
  // addition of the other one. The doubled key repeats the same reference value and is still left
  // alone. In the reference case the indentation survives while "key=value" gains spaces around
  // the equals sign.
  const std::vector<Case> cases = {
      {"fresh directory", std::nullopt, default_rns_config_text(), PortsOutcome::Created},
      {"reference ports",
       "[reticulum]\n  shared_instance_port = 37428\ninstance_control_port=37429\n" + tail,
       "[reticulum]\n  shared_instance_port = 37430\ninstance_control_port = 37431\n" + tail, PortsOutcome::Updated},
      {"custom shared port, control port missing",
       "[Reticulum]\nshared_instance_port = 40000\n# note\n" + tail,
       // The section runs up to the next header, blank line included.
       "[Reticulum]\nshared_instance_port = 40000\n# note\n\ninstance_control_port = 37431\n" + tail.substr(1),
       PortsOutcome::Updated},
      {"reference shared port with custom control port",
       "[reticulum]\nshared_instance_port = 37428\ninstance_control_port = 40001\n" + tail, std::nullopt,
       PortsOutcome::Unchanged},
      {"already moved", default_rns_config_text(), std::nullopt, PortsOutcome::Unchanged},
      {"value not a port", "[reticulum]\nshared_instance_port = 37428x\n" + tail, std::nullopt,
       PortsOutcome::Unchanged},
      {"value out of range", "[reticulum]\nshared_instance_port = 70000\n" + tail, std::nullopt,
       PortsOutcome::Unchanged},
      {"doubled key",
       "[reticulum]\nshared_instance_port = 37428\nshared_instance_port = 37428\ninstance_control_port = 37429\n" + tail,
       std::nullopt, PortsOutcome::Unchanged},
      {"plus sign accepted", "[reticulum]\nshared_instance_port = +37428\ninstance_control_port = 37429\n",
       "[reticulum]\nshared_instance_port = 37430\ninstance_control_port = 37431\n", PortsOutcome::Updated},
      {"no reticulum section", "[logging]\nloglevel = 4\n",
       "[reticulum]\nshared_instance_port = 37430\ninstance_control_port = 37431\n\n[logging]\nloglevel = 4\n",
       PortsOutcome::Updated},
      {"subsection named reticulum is no section", "[[reticulum]]\nx = 1\n",
       "[reticulum]\nshared_instance_port = 37430\ninstance_control_port = 37431\n\n[[reticulum]]\nx = 1\n",
       PortsOutcome::Updated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("ports");
    // Not created for the fresh case, so the function under test has to make it, and its
    // permissions can be checked below.
    const fs::path config_dir = dir / "reticulum";
    if (c.before) {
      fs::create_directories(config_dir);
      write_text(config_dir / "config", *c.before);
    }
    EXPECT_EQ(prepare_shared_instance_ports(config_dir), c.outcome);
    // A case without `before` must have `after`, or this would dereference an empty optional. The
    // fresh-directory case keeps to that.
    EXPECT_EQ(read_text(config_dir / "config"), c.after ? *c.after : *c.before);
    // A backup is expected just when an existing file was rewritten. A newly created file has
    // nothing to back up.
    if (c.before && c.after) {
      EXPECT_EQ(read_text(config_dir / "config.backup"), *c.before);
    } else {
      EXPECT_FALSE(fs::exists(config_dir / "config.backup"));
    }
    if (!c.before) {
      // The mask drops special bits such as setgid, leaving the nine permission bits: owner rwx,
      // nothing for group and others.
      EXPECT_EQ(fs::status(config_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
}

// Whatever the mutation does to the text, the file must end either untouched without a backup or
// rewritten with its exact old bytes in the backup.
TEST(SharedInstancePorts, DamagedConfigurationsAreLeftAloneOrRewrittenWithTheirBackup) {
  const std::string fresh = default_rns_config_text();
  // One seed has already moved and the other is at the reference ports, so mutations start from
  // both the unchanged and the updated path. The trailing [x] makes the second seed's section end
  // before the file does.
  const std::vector<base::ByteVec> corpus = {
      base::ByteVec(fresh.begin(), fresh.end()),
      [] {
        const std::string t = "[reticulum]\nshared_instance_port = 37428\ninstance_control_port = 37429\n[x]\n";
        return base::ByteVec(t.begin(), t.end());
      }(),
  };
  base::Mutator mutator(0x35c0f, corpus);
  base::TempDir dir("ports_mutated");
  for (int i = 0; i < 400; ++i) {
    // The argument cycles through 1, 2, 3 and 4, so each value is used in 100 of the 400 rounds.
    const auto bytes = mutator.next(1 + i % 4);
    const std::string before(bytes.begin(), bytes.end());
    // The directory is shared by all rounds, and a backup left by an earlier one would break the
    // check for unchanged files. Removing a file that is not there is no error.
    fs::remove(dir / "config.backup");
    write_text(dir / "config", before);
    const auto outcome = prepare_shared_instance_ports(dir.path());
    const auto after = read_text(dir / "config");
    ASSERT_TRUE(after);
    if (outcome == PortsOutcome::Unchanged) {
      EXPECT_EQ(*after, before);
      EXPECT_FALSE(fs::exists(dir / "config.backup"));
    } else {
      // The file exists by now, so Created would be wrong, and Failed stops the test here as well.
      ASSERT_EQ(outcome, PortsOutcome::Updated);
      EXPECT_EQ(read_text(dir / "config.backup"), before);
      // After an update the keys are at the messenger's ports or at a custom value that is kept,
      // so there is nothing left to move or add.
      EXPECT_EQ(shared_instance_ports_text(*after), std::nullopt) << "a second pass changes nothing";
      const auto lines = split_config_lines(*after);
      const auto section = find_reticulum_section(lines);
      // Holds even if the mutation destroyed the header, because a missing section is inserted at
      // the top.
      ASSERT_TRUE(section);
    }
  }
}

TEST(TransportModeAuto, DecidesFromNetworkTypeAndInterfaces) {
  // A null "enabled" stands for an entry that counts as enabled. The port is text, the form the
  // configuration reader delivers.
  const auto hub = [](std::string host, std::string port) {
    return nlohmann::json{{"enabled", nullptr}, {"target_host", host}, {"target_port", port}};
  };
  const auto with = [](nlohmann::json rnode, nlohmann::json auto_, nlohmann::json tcp) {
    return nlohmann::json{{"rnode", rnode},           {"auto", auto_},           {"tcp_client", tcp},
                          {"tcp_server", nlohmann::json::array()}, {"backbone_client", nlohmann::json::array()},
                          {"backbone_server", nlohmann::json::array()}};
  };
  const nlohmann::json none = nlohmann::json::array();
  // The outer braces are the array, the next the object and the inner the key and value. With one
  // pair fewer, the element would be the array ["enabled", "yes"] instead of an object.
  const nlohmann::json one_auto = nlohmann::json::array({{{"enabled", "yes"}}});
  const nlohmann::json disabled_auto = nlohmann::json::array({{{"enabled", "Off"}}});
  // The cases need two endpoints of one hub followed by one of another. If the table's order
  // changes, the assertions below stop the test before the cases can mislead.
  const auto h0 = public_hubs()[0], h1 = public_hubs()[1], h2 = public_hubs()[2];
  ASSERT_EQ(h0.label, h1.label);
  ASSERT_NE(h0.label, h2.label);
  struct Case {
    const char* name;
    nlohmann::json interfaces;
    const char* network;
    bool wanted;
  };
  // The loosely written host loses its scheme, path and final dot and matches h0. With h1 that
  // makes two endpoints but one label, so transport is still wanted. With port 1 the h0 entry
  // matches no hub, which leaves h2 alone and again a count of one. The paused cases show that
  // "interface_enabled" is honoured like "enabled", both for an RNode and for the sole IP
  // interface.
  const std::vector<Case> cases = {
      {"wifi with an auto interface", with(none, one_auto, none), "wifi", true},
      {"ethernet", with(none, one_auto, none), "Ethernet", true},
      {"a network type with blanks around it", with(none, one_auto, none), " Wifi ", true},
      {"unknown network", with(none, one_auto, none), "unknown", true},
      {"cellular", with(none, one_auto, none), "cellular", false},
      {"no IP interface", with(none, none, none), "wifi", false},
      {"only a disabled IP interface", with(none, disabled_auto, none), "wifi", false},
      {"an enabled RNode", with(nlohmann::json::array({{{"enabled", nullptr}}}), one_auto, none), "wifi", false},
      {"a disabled RNode", with(nlohmann::json::array({{{"enabled", "no"}}}), one_auto, none), "wifi", true},
      {"an RNode paused on its interface_enabled line",
       with(nlohmann::json::array({{{"interface_enabled", "false"}}}), one_auto, none), "wifi", true},
      {"the only IP interface paused on its interface_enabled line",
       with(none, nlohmann::json::array({{{"interface_enabled", "No"}}}), none), "wifi", false},
      {"two hubs",
       with(none, none, nlohmann::json::array({hub(std::string(h0.host), std::to_string(h0.port)),
                                               hub(std::string(h2.host), std::to_string(h2.port))})),
       "wifi", false},
      {"two endpoints of one hub, written loosely",
       with(none, none,
            nlohmann::json::array({hub("tcp://" + std::string(h0.host) + "./path", std::to_string(h0.port)),
                                   hub(std::string(h1.host), std::to_string(h1.port))})),
       "wifi", true},
      {"a hub host on another port is no hub",
       with(none, none, nlohmann::json::array({hub(std::string(h0.host), "1"),
                                               hub(std::string(h2.host), std::to_string(h2.port))})),
       "wifi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auto_transport_wanted(c.interfaces, c.network), c.wanted);
  }
}

TEST(TransportModeAuto, ReadsInterfacesFromTheConfigurationFile) {
  base::TempDir dir("interfaces");
  // The disabled radio must still be listed, since skipping disabled entries is left to the
  // decision functions. The backbone entry has listen_on and is expected under "backbone_server".
  write_text(dir / "config",
             "[reticulum]\nenable_transport = yes\n[interfaces]\n  [[Radio]]\n    type = RNodeInterface\n"
             "    enabled = no\n  [[Hub]]\n    type = TCPClientInterface\n    target_host = a.invalid\n"
             "    target_port = 4242\n  [[Spine]]\n    type = BackboneInterface\n    listen_on = 0.0.0.0\n");
  const auto json = config_interfaces_json(dir.path());
  // Asserted, not just expected: `json` is const, and indexing a const array past its end is
  // undefined.
  ASSERT_EQ(json["rnode"].size(), 1u);
  EXPECT_EQ(json["rnode"][0]["enabled"], "no");
  EXPECT_EQ(json["tcp_client"][0]["target_host"], "a.invalid");
  // The port stays text, which is why entry_port accepts strings as well as numbers.
  EXPECT_EQ(json["tcp_client"][0]["target_port"], "4242");
  EXPECT_EQ(json["backbone_server"].size(), 1u);
  EXPECT_TRUE(config_enable_transport(dir.path()));
  EXPECT_TRUE(set_config_enable_transport(dir.path(), false));
  EXPECT_FALSE(config_enable_transport(dir.path()));
  // Compares the whole interface tree with the one read before the switch was written, so an edit
  // that disturbed another section's values would show up here.
  EXPECT_EQ(config_interfaces_json(dir.path()), json) << "only the one line changed";
}

}  // namespace
}  // namespace corvanta::runtime

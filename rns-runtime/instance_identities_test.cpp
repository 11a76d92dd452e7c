/*
 * Checks the identity helpers against real files in a temporary directory, real keys and a real
 * command channel. Log capture shows which failures warn and which stay silent. Announces are
 * parsed and validated again with the wire and identity libraries, so the checks do not rest on
 * the builder alone. The address and configuration helpers are covered by tables in which each row
 * is one edge case.
 */
#include "rns-runtime/instance_identities.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <type_traits>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity_file.hpp"
#include "rns-runtime/config/instance_settings.hpp"
#include "rns-wire/packet.hpp"

namespace rns::runtime {
namespace instance_identities_test {

namespace fs = std::filesystem;
using identity::Identity;

// The log check in the AnnounceNamedDestination test spells this name out again, so the two must
// change together.
constexpr std::string_view kBlackhole = "rnstransport.info.blackhole";

// The mask keeps just the mode bits, so the result can be compared with a plain combination of
// permission flags.
fs::perms permissions_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller reads it.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A hardware key that never signs; only its presence matters here.
class IdleSigner final : public identity::HardwareSigner {
 public:
  std::optional<crypto::Signature> sign(base::ByteSpan) override { return std::nullopt; }
  std::optional<crypto::Key32> key_agreement(const crypto::Key32&) override { return std::nullopt; }
  std::string description() const override { return "idle test signer"; }
};

// Rebuilds the identity from its public key alone, giving one with the same hash that has no
// private keys.
Identity public_half(const Identity& full) { return *identity::identity_from_public_key(full.public_key()); }

// The first call takes the creating branch; the second finds a regular file and takes the loading
// one.
TEST(NetworkIdentity, NewIdentityIsWrittenPrivatelyAndLoadedUnchangedNextTime) {
  base::TempDir dir("instance_identities_test");
  const fs::path path = dir / "network_identity";

  auto created = load_or_create_network_identity(path);
  ASSERT_TRUE(created) << created.error().text();
  // The file holds the raw private bytes and nothing else, hence exactly 64.
  EXPECT_EQ(fs::file_size(path), 64u);
  EXPECT_EQ(permissions_of(path), fs::perms::owner_read | fs::perms::owner_write);

  auto loaded = load_or_create_network_identity(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->hash(), (*created)->hash());
  // Comparing the private keys as well shows that the file restores the full identity, not just
  // its public side.
  EXPECT_EQ((*loaded)->private_key(), (*created)->private_key());
}

// Covers both ways to fail: a directory is no regular file, so creation is tried and the save
// fails; the garbage file is regular, so loading fails.
TEST(NetworkIdentity, FailuresAreInvalidValuesOfTheNetworkIdentityKey) {
  base::TempDir dir("instance_identities_test");
  const fs::path directory = dir / "a_directory";
  fs::create_directory(directory);
  const fs::path garbage = dir / "garbage";
  write_text(garbage, "not an identity");
  // The expected text comes from load_identity_file, while the function under test calls
  // load_chosen_identity_file; the exact case therefore also requires both readers to word this
  // failure alike.
  const std::string reader_text = identity::load_identity_file(garbage).error().message();

  struct Case {
    fs::path path;
    std::string message;
    bool exact;  // else the OS error text follows
  };
  const Case cases[] = {
      {directory, "could not generate " + directory.string() + ": ", false},
      {garbage, "could not load " + garbage.string() + ": " + reader_text, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto result = load_or_create_network_identity(c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ConfigError::Kind::InvalidValue);
    EXPECT_EQ(result.error().section, "reticulum");
    EXPECT_EQ(result.error().key, "network_identity");
    if (c.exact) {
      EXPECT_EQ(result.error().message, c.message);
    } else {
      EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
      // The operating system's wording varies, so the test asks only that some text follows the
      // prefix.
      EXPECT_GT(result.error().message.size(), c.message.size());
    }
  }
  EXPECT_TRUE(fs::is_directory(directory)) << "the directory is left as it was";
}

// Both calls use the same path, so equal hashes mean the second one read the file instead of
// generating again.
TEST(InstanceIdentity, CreatedOnceAndLoadedAfterwards) {
  base::TempDir dir("instance_identities_test");
  const fs::path path = dir / "transport_identity";

  Identity created = load_or_create_identity(path, InstanceIdentityFile::Transport);
  EXPECT_EQ(fs::file_size(path), 64u);
  EXPECT_EQ(permissions_of(path), fs::perms::owner_read | fs::perms::owner_write);
  Identity loaded = load_or_create_identity(path, InstanceIdentityFile::Transport);
  EXPECT_EQ(loaded.hash(), created.hash());
  EXPECT_EQ(loaded.private_key(), created.private_key());
}

// The same kind of damage that is an error for the network identity is repaired silently here,
// since the warning is tied to a failed save.
TEST(InstanceIdentity, CorruptFileIsReplacedWithoutAWarning) {
  base::TempDir dir("instance_identities_test");
  const fs::path path = dir / "probe_identity";
  write_text(path, "corrupt");
  base::log::Capture logs;

  Identity replaced = load_or_create_identity(path, InstanceIdentityFile::Probe);
  // The file is read directly: another load_or_create_identity call would create an identity if
  // the write were missing and so blur the cause of a failure.
  auto reread = identity::load_identity_file(path);
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_EQ(reread->hash(), replaced.hash());
  EXPECT_TRUE(logs.records().empty());
}

TEST(InstanceIdentity, UnwritableFileGivesAFreshIdentityAndTheWarningOfThatFile) {
  base::TempDir dir("instance_identities_test");
  // A regular file where a directory should be: no write succeeds, not even as root.
  write_text(dir / "file", "");
  // The parent of this path is a regular file, so both loading and saving fail.
  const fs::path path = dir / "file" / "identity";

  // One row for each enumerator, so a mixed-up warning text is noticed.
  struct Case {
    InstanceIdentityFile which;
    std::string_view warning;
  };
  const Case cases[] = {
      {InstanceIdentityFile::Transport,
       "failed to persist transport identity — path request identity will change on restart"},
      {InstanceIdentityFile::RemoteManagement,
       "failed to persist remote management identity — destination hash will change on restart"},
      {InstanceIdentityFile::Probe, "failed to persist probe identity — destination hash will change on restart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    base::log::Capture logs;
    // Two calls are needed to show that the identity really changes when nothing can be saved.
    // Each call logs once, which gives the two records expected below.
    Identity first = load_or_create_identity(path, c.which);
    Identity second = load_or_create_identity(path, c.which);
    EXPECT_TRUE(first.can_sign());
    EXPECT_NE(first.hash(), second.hash()) << "nothing was kept between the calls";

    auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, base::log::Level::warn);
    EXPECT_EQ(records[0].target, "rns_runtime::reticulum");
    EXPECT_EQ(records[0].message, c.warning);
    // The checks look for the structured fields in the rendered text; the error value itself
    // depends on the system and is left open.
    EXPECT_NE(records[0].text.find("path=" + path.string()), std::string::npos) << records[0].text;
    EXPECT_NE(records[0].text.find("error="), std::string::npos) << records[0].text;
  }
}

// The settings hold the key as a secret that is never left behind unwiped: a move hands on the
// one buffer, an assignment takes the new key's buffer and wipes the old one with the source.
TEST(RpcKey, SettingsHoldTheKeyAsASecretThatMovesWithoutACopy) {
  // Fixes the field's type at compile time: replacing RpcKey with a plain byte vector would stop
  // the build.
  static_assert(std::is_same_v<decltype(InstanceSettings::rpc_key), std::optional<RpcKey>>);
  RpcKey key(base::ByteVec{1, 2, 3});
  // The address serves as a fingerprint of the allocation. A copy would live in another buffer, so
  // an equal address after each step proves a move.
  const uint8_t* buffer = key.bytes().data();
  RpcKey moved(std::move(key));
  EXPECT_TRUE(key.bytes().empty());  // NOLINT(bugprone-use-after-move): the source is left empty
  EXPECT_EQ(moved.bytes().data(), buffer);
  // The target already holds a key of another length, so the assignment has to replace an existing
  // buffer and not just fill an empty one.
  RpcKey replaced(base::ByteVec{9, 9});
  replaced = std::move(moved);
  EXPECT_EQ(replaced.bytes().data(), buffer);
  EXPECT_EQ(replaced, RpcKey(base::ByteVec{1, 2, 3}));
  InstanceSettings settings;
  // Assigning into the empty optional constructs the key in place and must still keep the same
  // buffer.
  settings.rpc_key = std::move(replaced);
  EXPECT_EQ(settings.rpc_key->bytes().data(), buffer);
}

TEST(RpcKey, ConfiguredKeyIsKeptAndDerivedKeyFollowsTheIdentityFile) {
  base::TempDir dir("instance_identities_test");
  const fs::path path = dir / "transport_identity";
  const Identity first_start = load_or_create_identity(path, InstanceIdentityFile::Transport);
  // Loading the same path a second time stands for a restart of the instance.
  const Identity second_start = load_or_create_identity(path, InstanceIdentityFile::Transport);

  const RpcKey configured(base::ByteVec{1, 2, 3});
  EXPECT_EQ(derive_rpc_key(configured, first_start), configured);

  auto derived = derive_rpc_key(std::nullopt, first_start);
  ASSERT_TRUE(derived);
  // The expected digest is computed here from the private key, independently of derive_rpc_key.
  const base::Hash32 expected = crypto::full_hash(*first_start.private_key());
  EXPECT_EQ(*derived, RpcKey(expected));
  // The derived key is stable across restarts because the identity file is; a different identity
  // must give a different key.
  EXPECT_EQ(derive_rpc_key(std::nullopt, second_start), derived);
  EXPECT_NE(derive_rpc_key(std::nullopt, identity::identity_generate()), derived);
  // Without private bytes there is nothing to hash, and the result is empty instead of a key made
  // from public data.
  EXPECT_EQ(derive_rpc_key(std::nullopt, public_half(first_start)), std::nullopt);
}

// Covers three kinds of identity: with private keys, with the public key only, and with an
// external signer in place of private keys.
TEST(SigningIdentityCopy, OnlyIdentitiesThatCanSignAreCopied) {
  const Identity full = identity::identity_generate();
  auto copy = signing_identity_copy(full);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->hash(), full.hash());
  EXPECT_EQ(copy->private_key(), full.private_key());

  // A public half has neither private keys nor a signer, so no copy is made.
  EXPECT_FALSE(signing_identity_copy(public_half(full)));

  auto signer = std::make_shared<IdleSigner>();
  auto hardware = identity::identity_with_external_signer(full.public_key(), signer);
  ASSERT_TRUE(hardware);
  auto hardware_copy = signing_identity_copy(*hardware);
  ASSERT_TRUE(hardware_copy);
  // The copy must refer to the very same signer object, not merely to one that behaves alike.
  EXPECT_EQ(hardware_copy->external_signer(), signer);
}

TEST(NamedAnnounce, IsAValidAnnounceOfTheSingleDestination) {
  const Identity publisher = identity::identity_generate();
  const base::ByteVec app_data{0xAB, 0xCD};
  struct Case {
    std::optional<base::ByteVec> app_data;
  };
  // An absent payload and a present one are both tried, because the parsed announce must tell the
  // two apart.
  const Case cases[] = {{std::nullopt}, {app_data}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_data ? "with application data" : "without application data");
    // The span only views the bytes held by the row, which outlives the call.
    std::optional<base::ByteSpan> data;
    if (c.app_data) data = base::ByteSpan(*c.app_data);
    auto packet = build_named_announce(publisher, kBlackhole, data);
    ASSERT_TRUE(packet) << packet.error();
    // Guards the indexed reads below. Two leading bytes and the 16-byte destination hash take up
    // indexes 0 to 17, so index 18 is the next byte, and a payload has to follow it.
    ASSERT_GT(packet->size(), 19u);
    EXPECT_EQ((*packet)[0], 0x01);
    EXPECT_EQ((*packet)[1], 0);
    EXPECT_EQ((*packet)[18], 0x00);

    auto parsed = wire::parse_packet_header(*packet);
    ASSERT_TRUE(parsed);
    const base::Hash16 destination = parsed->header.dest_hash;
    // The destination is worked out a second way, through Destination::create, and must agree with
    // the hash in the header.
    EXPECT_EQ(destination, identity::Destination::create(publisher, std::string(kBlackhole)).hash);

    // The flag passed is false because the announce is built without a ratchet; the check below
    // confirms that none was found.
    auto announce = identity::unpack_announce(base::ByteSpan(*packet).subspan(parsed->header_len), false);
    ASSERT_TRUE(announce) << announce.error().message();
    EXPECT_FALSE(announce->ratchet);
    EXPECT_EQ(announce->app_data, c.app_data);
    // Validation ties the announce to its destination, and the recovered identity must be the
    // publisher's.
    auto announcer = identity::validate_announce(*announce, destination);
    ASSERT_TRUE(announcer) << announcer.error().message();
    EXPECT_EQ(announcer->hash(), publisher.hash());
  }
}

// The builder's message has to pass through unchanged, since announce_named_destination logs it as
// the error.
TEST(NamedAnnounce, IdentityThatCannotSignGivesTheBuilderText) {
  auto packet = build_named_announce(public_half(identity::identity_generate()), kBlackhole, std::nullopt);
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error(), "identity has no private key for signing");
}

TEST(AnnounceNamedDestination, OffersTheAnnounceWithoutWaiting) {
  const Identity publisher = identity::identity_generate();
  // With room for a single command, the second announce meets a full inbox without any extra
  // setup.
  auto [inbox, commands] = base::channel<transport::TransportCommand>(1);

  announce_named_destination(inbox, publisher, kBlackhole);
  announce_named_destination(inbox, publisher, kBlackhole);  // inbox full: dropped
  // Exactly one command shows that the first announce was queued and that the second neither
  // waited nor replaced it.
  ASSERT_EQ(commands.len(), 1u);
  auto command = commands.try_recv();
  ASSERT_TRUE(command);
  auto* outbound = std::get_if<transport::cmd::Outbound>(&*command);
  ASSERT_NE(outbound, nullptr);
  const base::Hash16 destination = identity::destination_hash(kBlackhole, publisher.hash());
  EXPECT_EQ(outbound->packet.destination_hash, destination);
  auto parsed = wire::parse_packet_header(outbound->packet.raw);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.packet_type, wire::PacketType::ANNOUNCE);
  EXPECT_EQ(parsed->header.dest_hash, destination);

  // The capture starts here and stays active to the end of the test, so the final count also
  // covers the call on the closed channel.
  base::log::Capture logs;
  announce_named_destination(inbox, public_half(publisher), kBlackhole);
  // The build fails before anything is offered, so the inbox stays empty and only the warning
  // remains.
  EXPECT_EQ(commands.len(), 0u);
  ASSERT_EQ(logs.count("failed to build announce"), 1u);
  EXPECT_NE(logs.records()[0].text.find("app_name=rnstransport.info.blackhole"), std::string::npos);

  { auto dropped = std::move(commands); }
  // The inner block above takes over the receiving end and destroys it, which closes the channel.
  // The record count then stays at the one warning from before.
  announce_named_destination(inbox, publisher, kBlackhole);  // closed: dropped without a log
  EXPECT_EQ(logs.records().size(), 1u);
}

// The callback holds one identity. A payload encrypted to another one is well formed yet must give
// nothing.
TEST(DiscoveryDecrypt, OpensPayloadsForTheHeldIdentityOnly) {
  auto network = std::make_shared<const Identity>(identity::identity_generate());
  const Identity stranger = identity::identity_generate();
  const base::ByteVec plaintext{'i', 'n', 'f', 'o'};
  auto decrypt = discovery_decrypt_callback(network);

  auto for_us = identity::identity_encrypt(*network, plaintext);
  auto for_stranger = identity::identity_encrypt(stranger, plaintext);
  ASSERT_TRUE(for_us && for_stranger);
  EXPECT_EQ(decrypt(*for_us), plaintext);
  EXPECT_EQ(decrypt(*for_stranger), std::nullopt);
  // Ten zero bytes are no valid ciphertext at all; malformed input must end in an empty result
  // just as a wrong key does.
  EXPECT_EQ(decrypt(base::ByteVec(10, 0)), std::nullopt);
}

TEST(ReadReachableOn, PrefersTheDiscoveryKeyAndDropsBlanks) {
  struct Case {
    std::optional<std::string> discovery_reachable_on;
    std::optional<std::string> reachable_on;
    std::optional<std::string> expected;
  };
  // The first row has both keys set and padded, so it checks precedence and trimming together. The
  // third has a value made only of blanks, which must count as nothing.
  const Case cases[] = {
      {"  a.example  ", "b.example", "a.example"},
      {std::nullopt, " b.example\t", "b.example"},
      {std::nullopt, "   ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.discovery_reachable_on.value_or("-") + " / " + c.reachable_on.value_or("-"));
    ConfigSection section;
    // A key is added only when the row has a value, so a missing key stays distinct from a blank
    // one.
    if (c.discovery_reachable_on) section.values["discovery_reachable_on"] = ConfigValue{*c.discovery_reachable_on};
    if (c.reachable_on) section.values["reachable_on"] = ConfigValue{*c.reachable_on};
    EXPECT_EQ(read_reachable_on(section), c.expected);
  }
}

TEST(PublicHostOf, WildcardsAndBlanksGiveNothing) {
  struct Case {
    std::string_view host;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"0.0.0.0", std::nullopt},     {"::", std::nullopt},
      {"", std::nullopt},            {"   ", std::nullopt},
      {" 0.0.0.0 ", std::nullopt},   {"  192.0.2.7 ", "192.0.2.7"},
      {"node.example", "node.example"}, {"::1", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(public_host_of(c.host), c.expected);
  }
}

TEST(IsYggdrasilAddress, OnlyWholeIpv6AddressesIn200Slash7) {
  struct Case {
    std::string_view host;
    bool expected;
  };
  // The rows sit on both sides of the range: 1ff::1 lies just below it, 200::1 and 3ff::1 are
  // inside, and 400::1 lies just above. 2001:db8::1 looks similar as text, but its first byte is
  // 0x20. The row with an embedded NUL needs its explicit length of 8 (six characters, the NUL and
  // the x); built from the bare literal, the view would end at the NUL and hold a valid address.
  const Case cases[] = {
      {"200::1", true},
      {"3ff::1", true},
      {"201:abcd::5", true},
      {"400::1", false},
      {"2001:db8::1", false},
      {"1ff::1", false},
      {"192.0.2.1", false},
      {"node.example", false},
      {"200::1 ", false},
      {"200::1%eth0", false},
      {"[200::1]", false},
      {std::string_view("200::1\0x", 8), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(is_yggdrasil_address(c.host), c.expected);
  }
}

}  // namespace instance_identities_test
}  // namespace rns::runtime

/*
 * Runs start-up against real files in a temporary directory: a test lays out identity files, calls
 * start() and checks the manager, the error text and what is left on disk. Hardware key and vault
 * are replaced by fakes with fixed contents, PIN and passcode, so their failures can be produced
 * at will. Calling start() twice in one test acts as a restart, because both calls read the same
 * directory. Error texts are compared whole, which makes their wording part of what start-up
 * promises. The later tests use a runtime fixture instead, for importing a key, reading a stored
 * one and emptying the per-identity caches.
 */
#include "corvanta-runtime/lxmf/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity_file.hpp"
#include "rns-identity/ratchet.hpp"
#include "rns-identity/received_ratchet.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::startup_test {
namespace {

namespace fs = std::filesystem;
using rns::identity::Identity;

// Gives the permission bits alone, without the file type. A path that cannot be examined yields 0,
// so a missing file fails a comparison with 0600 or 0700 instead of slipping through.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The identity's hash as text, in the form used for the folder names and for the active hash.
std::string hex(const Identity& identity) { return base::to_hex(identity.hash()); }

// A signer that never signs: what a hardware key without its card looks like.
class AbsentSigner final : public rns::identity::HardwareSigner {
 public:
  // No signature comes back, yet the identity can still be opened from its public key. Start-up
  // therefore gets as far as saving a ratchet ring that it cannot sign.
  std::optional<rns::crypto::Signature> sign(base::ByteSpan) override { return std::nullopt; }
  std::optional<rns::crypto::Key32> key_agreement(const rns::crypto::Key32&) override { return std::nullopt; }
  std::string description() const override { return "absent test key"; }
};

// The hardware layer as start-up sees it: a record that reads as "good" opens `identity`.
class FakeHardware final : public HardwareIdentityOpener {
 public:
  // Copies the public half and nothing else, so an identity opened here has no private key to hand
  // out.
  explicit FakeHardware(const Identity& identity) : public_key_(identity.public_key()) {}
  // A file that cannot be read and a file with other contents give the same error. The returned
  // record is a default one, since open_hardware_identity below ignores it.
  std::expected<HwidConfig, std::string> parse_hwid_file(const fs::path& path) const override {
    auto content = base::read_file(path);
    if (!content || std::string(content->begin(), content->end()) != "good")
      return std::unexpected("invalid .hwid file: not a record");
    return HwidConfig{};
  }
  std::expected<Identity, std::string> open_hardware_identity(const HwidConfig&, std::string_view,
                                                              std::string_view pin) const override {
    // The PIN is checked here and not while parsing, so a bad record is reported before a bad PIN.
    if (pin != "123456") return std::unexpected("PIN verification failed");
    auto identity = rns::identity::identity_with_external_signer(public_key_, std::make_shared<AbsentSigner>());
    if (!identity) return std::unexpected(identity.error().message());
    return std::move(*identity);
  }

 private:
  rns::identity::PublicKey public_key_;
};

// A vault whose file holds "vault:" and the private key in the clear; the passcode is "open".
class FakeVault final : public IdentityVault {
 public:
  // Loading checks the form and needs no passcode. That lets start-up tell a broken vault from a
  // locked one.
  std::expected<EncryptedVault, std::string> load_vault(const fs::path& path) const override {
    auto content = base::read_file(path);
    if (!content) return std::unexpected("vault io: " + content.error().message());
    // Six marker bytes and a 64-byte key make 70. The size is compared first, so a one-byte file
    // is refused before six bytes are read from it.
    if (content->size() != 70 || std::string(content->begin(), content->begin() + 6) != "vault:")
      return std::unexpected("invalid vault: bad header");
    EncryptedVault vault;
    // The whole file travels as hex in the token, because decrypt_vault_key gets the vault and no
    // path.
    vault.token = base::to_hex(*content);
    return vault;
  }
  std::expected<base::SecretArray<64>, std::string> decrypt_vault_key(std::string_view passcode,
                                                                     const EncryptedVault& vault) const override {
    // A wrong passcode is refused before the token is looked at.
    if (passcode != "open") return std::unexpected("incorrect passcode or corrupt vault");
    base::SecretArray<64> key;
    // Should the token not be hex, a buffer of 70 bytes takes its place, so the copy below still
    // has its 64 bytes. Bytes 6 to 69 fill the key exactly.
    const base::ByteVec content = base::from_hex(vault.token).value_or(base::ByteVec(70));
    std::copy(content.begin() + 6, content.end(), key.begin());
    return key;
  }
};

// Builds a file that FakeVault accepts. The identity must hold its private key, because the
// optional is dereferenced without a check.
base::ByteVec vault_file(const Identity& identity) {
  base::ByteVec out{'v', 'a', 'u', 'l', 't', ':'};
  base::append(out, *identity.private_key());
  return out;
}

// GoogleTest builds a new fixture object for each test, so the generated hardware identity and the
// clock are not carried from one test to the next.
class StartupTest : public ::testing::Test {
 protected:
  // Without arguments this is a start with no active identity and no secret. The secret is passed
  // by value, so wiping it leaves the caller's string as it was and a test can use the same text
  // again.
  std::expected<LxmfManager, StartupError> start(std::optional<std::string> active = std::nullopt,
                                                 std::optional<std::string> secret = std::nullopt) {
    return load_identity_and_lxmf_state(dir_.path(), std::move(active), std::move(secret), unlockers_, clock_);
  }
  fs::path app() const { return dir_ / ".corvanta"; }
  fs::path identity_dir(const std::string& hash) const { return app() / "identities" / hash; }
  // An ASSERT inside a helper ends the helper, not the test: a failed write is recorded and the
  // test body runs on.
  void write(const fs::path& path, base::ByteSpan bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(base::write_private_file(path, bytes));
  }
  // Writes through the identity library instead of raw bytes, so the plain file has the format
  // that start-up reads.
  void store_plain(const Identity& identity, const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(rns::identity::save_identity_file(identity, path));
  }

  base::TempDir dir_{"lxmf_startup"};
  // Shared by start-up and the checks that read the ring back. No test here moves it, so ages
  // measured on it come from the timestamps the tests choose.
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  // Generated with both halves. The same identity can thus be stored as a plain file, put into a
  // vault or opened through the fake hardware.
  Identity hardware_identity_ = rns::identity::identity_generate();
  // Must stay below hardware_identity_, because members are initialised in the order of
  // declaration and this one reads the public key.
  FakeHardware hardware_{hardware_identity_};
  FakeVault vault_;
  // Holds the addresses of the two fakes above. The presence callback is left empty, which the
  // structure permits.
  IdentityUnlockers unlockers_{&vault_, &hardware_};
};

// Covers three starts in one directory: one that generates, one that finds the identity by itself
// and one that is told its hash.
TEST_F(StartupTest, EmptyDataDirectoryGeneratesAnIdentityThatTheNextStartLoads) {
  auto first = start();
  ASSERT_TRUE(first) << first.error().text;
  const std::string hash = first->identity_hash_hex;
  EXPECT_EQ(hash, hex(first->identity));
  EXPECT_EQ(first->lxmf_hash_hex, base::to_hex(first->delivery_destination_hash));

  // A generated key is stored twice, at the legacy path and in the identity's own folder, and the
  // two files must agree byte for byte.
  const auto legacy = base::read_file(app() / "identity");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(base::read_file(identity_dir(hash) / "identity").value(), *legacy);
  EXPECT_EQ(mode_of(app() / "identity"), 0600u);
  EXPECT_EQ(mode_of(identity_dir(hash) / "identity"), 0600u);
  // The levels are checked one by one, because creating a deep path owner-only has to cover the
  // parents made on the way too.
  for (const fs::path& dir : {app(), app() / "identities", identity_dir(hash), identity_dir(hash) / "lxmf",
                              identity_dir(hash) / "ratchets", identity_dir(hash) / "ratchets" / "received"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  // A fresh ring starts with one ratchet. Finding the same ratchet after the second start shows
  // that the ring was saved and read back, not generated anew.
  EXPECT_EQ(first->ratchet_ring.ratchets.size(), 1u);

  auto second = start();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->identity_hash_hex, hash);
  EXPECT_EQ(second->ratchet_ring.ratchets, first->ratchet_ring.ratchets);
  // Naming the hash has to lead to the same identity as leaving it out.
  auto active = start(hash);
  ASSERT_TRUE(active) << active.error().text;
  EXPECT_EQ(active->identity_hash_hex, hash);
}

// The folder is named after the hash of the key inside it, as start-up requires of a folder it
// loads from.
TEST_F(StartupTest, WithoutActiveHashTheFirstListedIdentityDirectoryIsUsed) {
  const Identity stored = rns::identity::identity_generate();
  store_plain(stored, identity_dir(hex(stored)) / "identity");
  auto manager = start();
  ASSERT_TRUE(manager) << manager.error().text;
  EXPECT_EQ(manager->identity_hash_hex, hex(stored));
  // Generating an identity writes the legacy file, so its absence shows that the stored identity
  // was taken and none was generated.
  EXPECT_FALSE(fs::exists(app() / "identity"));
}

// The three files hold the same identity, so the hash cannot tell which one was opened. The test
// removes the preferred file after each start and looks at the key and the hardware flag instead.
TEST_F(StartupTest, HardwareRecordBeatsVaultBeatsPlainFile) {
  const std::string hash = hex(hardware_identity_);
  const fs::path dir = identity_dir(hash);
  write(dir / "identity.hwid", base::as_span("good"));
  write(dir / "identity.enc", vault_file(hardware_identity_));
  store_plain(hardware_identity_, dir / "identity");

  // The secret fits the hardware key and not the vault, so picking the vault first would fail with
  // a passcode error.
  auto hw = start(hash, "123456");
  ASSERT_TRUE(hw) << hw.error().text;
  EXPECT_TRUE(hw->is_hardware_identity);
  EXPECT_FALSE(hw->identity.private_key());
  // Its signer is away: the fresh ring is signed with zeros.
  EXPECT_EQ(rns::identity::load_destination_ratchets(dir / "ratchets" / "ring", *clock_)->signature,
            rns::crypto::Signature{});

  // The folder still holds the ring written by the hardware start, and the vault start has to
  // succeed with it in place. Its secret "open" would be refused as a PIN.
  fs::remove(dir / "identity.hwid");
  auto vaulted = start(hash, "open");
  ASSERT_TRUE(vaulted) << vaulted.error().text;
  EXPECT_FALSE(vaulted->is_hardware_identity);
  EXPECT_EQ(vaulted->identity.private_key(), hardware_identity_.private_key());

  // With both protected files gone the plain file is used, and no secret is needed.
  fs::remove(dir / "identity.enc");
  auto plain = start(hash);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->identity.private_key(), hardware_identity_.private_key());
}

// The legacy file carries no name that could be compared, so start-up has to open it and check the
// hash of the key inside.
TEST_F(StartupTest, LegacyFileServesTheActiveHashOnlyWhenItHoldsThatIdentity) {
  const Identity legacy = rns::identity::identity_generate();
  store_plain(legacy, app() / "identity");
  const std::string other = hex(rns::identity::identity_generate());
  auto refused = start(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "active identity file not found for " + other);
  // The refusal has to come before any directory is made for the unknown hash, or a mistyped hash
  // would leave an empty identity folder behind.
  EXPECT_FALSE(fs::exists(identity_dir(other)));

  auto loaded = start(hex(legacy));
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->identity.private_key(), legacy.private_key());
  // A successful start from the legacy file also leaves a copy in the identity's own folder.
  EXPECT_EQ(base::read_file(identity_dir(hex(legacy)) / "identity").value(),
            base::read_file(app() / "identity").value());
}

// The folder name promises one identity and the file opens as another. Going on would run the
// wrong identity under the active hash, so the three kinds of file are each tried.
TEST_F(StartupTest, FolderHoldingAnotherIdentitysFileIsRefusedAndLeftAlone) {
  const Identity own = rns::identity::identity_generate();
  const Identity other = rns::identity::identity_generate();
  const std::string hash = hex(own);
  const fs::path dir = identity_dir(hash);
  // The raw private key is the plain file's whole content, with no header around it.
  base::ByteVec other_key;
  base::append(other_key, *other.private_key());
  struct Case {
    const char* file;
    base::ByteVec bytes;
    std::optional<std::string> secret;
    std::string held;  // the identity the file opens as
  };
  // The hardware row expects hardware_identity_, because the fake opens that identity whatever
  // folder the record lies in.
  const Case cases[] = {
      {"identity", other_key, std::nullopt, hex(other)},
      {"identity.enc", vault_file(other), "open", hex(other)},
      {"identity.hwid", {'g', 'o', 'o', 'd'}, "123456", hex(hardware_identity_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The whole tree goes, not just the folder, because the check at the end of the round compares
    // everything below it.
    fs::remove_all(app());
    write(dir / c.file, c.bytes);
    auto refused = start(hash, c.secret);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "active identity file not found for " + hash + ": " + (dir / c.file).string() + " holds identity " + c.held);
    // The refused file must keep its bytes: it may be the last copy of that other identity's key.
    EXPECT_EQ(base::read_file(dir / c.file), c.bytes);
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(app())) left.push_back(entry.path());
    // Directory iteration has no fixed order. Sorted, a parent comes before what lies in it, which
    // gives the order of the expected list.
    std::sort(left.begin(), left.end());
    // The tree holds the two directories and the file, and nothing else. A router-state or ratchet
    // directory here would mean that start-up began building before it compared the hashes.
    EXPECT_EQ(left, (std::vector<fs::path>{app() / "identities", dir, dir / c.file}));
  }

  // The counter-check: the same folder name with its own key starts, so the refusals above came
  // from the mismatch and not from the layout.
  fs::remove_all(app());
  store_plain(own, dir / "identity");
  auto started = start(hash);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(started->identity_hash_hex, hash);
  EXPECT_EQ(started->identity.private_key(), own.private_key());
}

// A protected identity can fail at reading, at a missing secret or at a wrong secret. Each stage
// has a text of its own, which tells the user whether to repair a file or to type again.
TEST_F(StartupTest, ProtectedIdentitiesFailWithTheirMessages) {
  const std::string hash = hex(hardware_identity_);
  const fs::path dir = identity_dir(hash);
  struct Case {
    const char* name;
    std::map<std::string, base::ByteVec> files;  // in the identity directory
    std::optional<std::string> secret;
    std::string message;
    std::string active = "";  // the identity's hash when empty
  };
  const base::ByteVec good_hwid{'g', 'o', 'o', 'd'};
  // In the last row "../" replaces the first three digits, so the text keeps its 32 characters. A
  // check of the length alone would let it pass and lead out of the identities directory.
  const std::vector<Case> cases = {
      {"unreadable hardware record", {{"identity.hwid", {'x'}}}, "123456",
       "invalid .hwid for " + hash + ": invalid .hwid file: not a record"},
      {"hardware identity without PIN", {{"identity.hwid", good_hwid}}, std::nullopt,
       "hardware identity is locked (no PIN provided)"},
      {"hardware key refuses the PIN", {{"identity.hwid", good_hwid}}, "000000",
       "hardware identity load failed: PIN verification failed"},
      {"unreadable vault", {{"identity.enc", {'x'}}}, "open", "invalid identity.enc for " + hash + ": invalid vault: bad header"},
      {"vault without passcode", {{"identity.enc", vault_file(hardware_identity_)}}, std::nullopt,
       "identity is locked (no passcode provided)"},
      {"wrong passcode", {{"identity.enc", vault_file(hardware_identity_)}}, "shut",
       "passcode unlock failed: incorrect passcode or corrupt vault"},
      {"nothing on disk", {}, std::nullopt, "active identity file not found for " + hash},
      {"a hash that is no hash", {}, std::nullopt, "active identity file not found for ../" + hash.substr(3),
       "../" + hash.substr(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    // The folder is made by write(), so a row without files leaves no folder at all, and "nothing
    // on disk" means just that.
    for (const auto& [name, bytes] : c.files) write(dir / name, bytes);
    auto result = start(c.active.empty() ? hash : c.active, c.secret);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.message);
  }
}

// The legacy file holds the same identity as the vault. Copying it, as a start from the legacy
// file does, would put the unprotected key beside the vault meant to guard it.
TEST_F(StartupTest, ProtectedIdentityNeverGetsACopyOfTheLegacyFile) {
  store_plain(hardware_identity_, app() / "identity");
  const std::string hash = hex(hardware_identity_);
  write(identity_dir(hash) / "identity.enc", vault_file(hardware_identity_));
  auto manager = start(hash, "open");
  ASSERT_TRUE(manager) << manager.error().text;
  EXPECT_FALSE(fs::exists(identity_dir(hash) / "identity"));
}

TEST_F(StartupTest, BrokenRingIsReplacedByAFreshOneSavedAtOnce) {
  auto first = start();
  ASSERT_TRUE(first);
  const fs::path ring = identity_dir(first->identity_hash_hex) / "ratchets" / "ring";
  // Overwrites a ring that was valid, so the second start meets a damaged file and not a missing
  // one.
  ASSERT_TRUE(base::write_private_file(ring, base::as_span("not a ring")));
  // Installed after the first start, so messages from generating the identity are not counted.
  base::log::Capture logs;
  auto second = start();
  ASSERT_TRUE(second) << second.error().text;
  ASSERT_EQ(second->ratchet_ring.ratchets.size(), 1u);
  // The old ratchet cannot be recovered from the damaged file, so the new ring must hold a
  // different one.
  EXPECT_NE(second->ratchet_ring.ratchets, first->ratchet_ring.ratchets);
  // Read back before anything else could save it: the start itself has to write the new ring, or a
  // restart would replace it again.
  auto saved = rns::identity::load_destination_ratchets(ring, *clock_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ring.ratchets, second->ratchet_ring.ratchets);
  size_t warned = 0;
  // Matched by its beginning, because the rest of the message carries the reason for the failure.
  for (const auto& record : logs.records()) warned += record.message.starts_with("Failed to load ratchet ring: ") ? 1 : 0;
  EXPECT_EQ(warned, 1u);
}

// The known identities are laid out by hand here, which pins the file format. A record is a
// 16-byte hash followed by a 64-byte public key.
TEST_F(StartupTest, KnownIdentitiesAndReceivedRatchetsAreReadFromTheirFiles) {
  auto first = start();
  ASSERT_TRUE(first);
  const fs::path ratchets = identity_dir(first->identity_hash_hex) / "ratchets";
  base::ByteVec blob;
  for (uint8_t record = 1; record <= 2; ++record) {
    // The first record runs from 100 to 179. The second starts at 200 and wraps after 255, ending
    // at 23, so the two records share no hash and no key.
    for (int i = 0; i < 80; ++i) blob.push_back(static_cast<uint8_t>(record * 100 + i));
  }
  blob.insert(blob.end(), 10, 0xEE);  // 170 bytes: the tail is no record
  ASSERT_TRUE(base::write_private_file(ratchets / "known_identities", blob));
  const std::string peer = "00112233445566778899aabbccddeeff";
  // Received ten seconds before the clock's present time, so it is young enough to survive the
  // sweep for expired ratchets.
  const rns::identity::ReceivedRatchet ratchet{rns::crypto::Key32{7}, clock_->now_timestamp() - 10.0};
  ASSERT_TRUE(rns::identity::save_received_ratchet(ratchet, ratchets / "received" / (peer + ".ratchet")));
  ASSERT_TRUE(base::write_private_file(ratchets / "received" / "junk.ratchet", base::as_span("junk")));

  auto second = start();
  ASSERT_TRUE(second) << second.error().text;
  // 170 bytes hold two whole records of 80. The remaining ten are dropped without spoiling the two
  // before them.
  ASSERT_EQ(second->known_identities.size(), 2u);
  // The first bytes 100 and 200 make keys that begin with 64 and c8 in hex, and the entry expected
  // at the front is the first record.
  const auto& [key, public_key] = *second->known_identities.begin();
  EXPECT_EQ(key, base::to_hex(base::ByteSpan(blob).first(16)));
  EXPECT_EQ(base::ByteVec(public_key.begin(), public_key.end()), base::ByteVec(blob.begin() + 16, blob.begin() + 80));
  // Compared as a whole, so an entry made from the junk file would fail the test as well.
  EXPECT_EQ(second->received_ratchets, (ReceivedRatchets{{peer, ratchet}}));
  EXPECT_FALSE(fs::exists(ratchets / "received" / "junk.ratchet"));  // swept as corrupt
}

// Every state file damaged in turn: start-up goes on with what could be read. The identity file
// itself either still holds some 64-byte key or ends the start with its error.
TEST_F(StartupTest, DamagedStateFilesNeverStopTheStart) {
  auto first = start();
  ASSERT_TRUE(first);
  {
    // Gives the state files real contents before they are saved, since damaging empty ones would
    // test little. The peer's hash is also the name of its ratchet file in the list below.
    const std::string peer = "00112233445566778899aabbccddeeff";
    remember_identity(*first, peer, rns::identity::identity_generate().public_key(), rns::crypto::Key32{9});
    lxmf::record_outbound_stamp_cost(first->router.outbound_stamp_costs, base::Hash16{1}, 8, clock_->now_timestamp());
    first->router.available_tickets.push_back({base::Hash16{2}, base::Hash16{3}, clock_->now_timestamp() + 100, false});
    first->router.local_deliveries[base::Hash32{4}] = clock_->now_timestamp();
    save_crypto_state(*first);
  }
  const fs::path dir = identity_dir(first->identity_hash_hex);
  const std::vector<fs::path> files = {
      dir / "ratchets" / "ring",
      dir / "ratchets" / "known_identities",
      dir / "ratchets" / "received" / "00112233445566778899aabbccddeeff.ratchet",
      dir / "lxmf" / "outbound_stamp_costs",
      dir / "lxmf" / "available_tickets",
      dir / "lxmf" / "local_deliveries",
      dir / "lxmf" / "issued_tickets",
      dir / "identity",
  };
  std::vector<base::ByteVec> originals;
  // value() throws when a file is missing, so the test ends here if saving left out one of the
  // files it means to damage.
  for (const auto& file : files) originals.push_back(base::read_file(file).value());
  base::Mutator mutator(0x1D57A27, originals);
  // Damaged files bring warnings, and ten rounds over eight files make eighty starts, so both log
  // targets are held to errors.
  base::log::ScopedLevel quiet("corvanta_runtime::lxmf", base::log::Level::error);
  base::log::ScopedLevel quiet_ratchets("rns_identity::ratchet", base::log::Level::error);
  for (int round = 0; round < 10; ++round) {
    for (size_t i = 0; i < files.size(); ++i) {
      // The damage starts from the original bytes, not from the last result, so it does not pile
      // up. The second argument goes 1, 2, 3 and then 1 again from round to round.
      ASSERT_TRUE(base::write_private_file(files[i], mutator.mutate(originals[i], 1 + round % 3)));
      auto manager = start(first->identity_hash_hex);
      // Damage here can leave a key that opens as another identity, which the folder check
      // refuses. Either outcome is allowed, as long as a manager that does come back has a full
      // hash of 32 digits.
      if (files[i].filename() == "identity") {
        if (manager) {
          EXPECT_EQ(manager->identity_hash_hex.size(), 32u);
        }
      } else {
        ASSERT_TRUE(manager) << files[i] << ": " << manager.error().text;
        // A ring that cannot be read is replaced by a fresh one, so the manager has a ratchet in
        // either case.
        EXPECT_GE(manager->ratchet_ring.ratchets.size(), 1u);
      }
      // Puts the file back before the next one is damaged. This also undoes what the start did to
      // it, such as writing a new ring or deleting a corrupt ratchet.
      ASSERT_TRUE(base::write_private_file(files[i], originals[i]));
    }
  }
}

TEST(ImportIdentityKey, StoresANewKeyOnceAndRecordsIt) {
  harness::RuntimeFixture fx;
  const fs::path app = fx.data_dir() / ".corvanta";
  const Identity identity = rns::identity::identity_generate();
  const auto key = *identity.private_key();

  // One byte short of a key. The length has to be refused before anything is stored, and the same
  // key imports normally afterwards.
  auto short_key = import_identity_key(app, base::ByteSpan(key).first(63), "", fx.db());
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), "Identity key must be exactly 64 bytes");

  auto imported = import_identity_key(app, key, "", fx.db());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->identity_hash, hex(identity));
  // The LXMF hash is no second key: it follows from the name "lxmf.delivery" and the identity's
  // hash.
  EXPECT_EQ(imported->lxmf_hash, base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash())));
  const fs::path dir = app / "identities" / imported->identity_hash;
  EXPECT_EQ(mode_of(dir / "identity"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(fs::is_directory(dir / "lxmf"));
  auto row = db::get_identity(fx.db(), imported->identity_hash);
  ASSERT_TRUE(row);
  // With no nickname the name comes from the LXMF hash: one that starts with a1b2c3 gives
  // "!Corvanta-a1b2c3". The nickname column stays empty and does not take over that default.
  EXPECT_EQ((*row)["display_name"], "!Corvanta-" + imported->lxmf_hash.substr(0, 6));
  EXPECT_EQ((*row)["nickname"], "");

  // The same key under another nickname is still the same identity, so the import is refused and
  // does not act as a rename.
  auto again = import_identity_key(app, key, "Alice", fx.db());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Identity already exists");

  const Identity named = rns::identity::identity_generate();
  ASSERT_TRUE(import_identity_key(app, *named.private_key(), "Alice", fx.db()));
  auto named_row = db::get_identity(fx.db(), hex(named));
  ASSERT_TRUE(named_row);
  // A given nickname is stored in both columns, so the default name is not used.
  EXPECT_EQ((*named_row)["display_name"], "Alice");
  EXPECT_EQ((*named_row)["nickname"], "Alice");
}

TEST(ReadIdentityKeyFile, RunningIdentityComesFromMemoryOthersFromTheirFiles) {
  harness::RuntimeFixture fx;
  ASSERT_TRUE(fx.load_identity());
  // `manager` refers into the shared state, so the lock is kept to the end of the test.
  std::lock_guard lock(fx.state().lxmf.mutex);
  const LxmfManager& manager = *fx.state().lxmf.value;
  const auto key = *manager.identity.private_key();
  // With the file gone, a read from disk would fail. The key returned below can therefore only
  // come from memory.
  fs::remove(manager.app_dir / "identities" / manager.identity_hash_hex / "identity");
  EXPECT_EQ(read_identity_key_file(manager, manager.identity_hash_hex).value(), base::ByteVec(key.begin(), key.end()));

  const std::string other = "0123456789abcdef0123456789abcdef";
  fs::create_directories(manager.app_dir / "identities" / other);
  ASSERT_TRUE(base::write_private_file(manager.app_dir / "identities" / other / "identity", base::as_span("short")));
  // Five bytes are no key, yet they come back unchanged: judging the length is left to the caller.
  EXPECT_EQ(read_identity_key_file(manager, other).value(), base::ByteVec({'s', 'h', 'o', 'r', 't'}));
  // Has the length of a hash but leads out of the identities directory, so it must be refused as a
  // name. The next hash is well formed and fails because it has no file.
  EXPECT_FALSE(read_identity_key_file(manager, "../" + other.substr(3)));
  EXPECT_FALSE(read_identity_key_file(manager, "fedcba9876543210fedcba9876543210"));
}

// The caches are filled first, because a forgotten one would pass unnoticed if it had been empty
// from the start. A new per-identity cache needs a line before the call and one after it.
TEST(ClearIdentityRuntimeState, EmptiesEveryPerIdentityCache) {
  harness::RuntimeFixture fx;
  RuntimeState& s = fx.state();
  const base::Hash16 hash{1};
  s.known_path_destinations.value.insert(hash);
  s.path_table_seeded = true;
  s.announce_cache.value.insert_or_assign("a", nlohmann::json::object());
  s.alerts.value.push_back(1);
  s.event_log.value.push_back(2);
  s.seen_announce_destinations.value.insert(hash);
  s.announces_seeded = true;
  s.sent_awaiting_proof.value["m"] = 1.0;
  s.client_msg_ids.value["m"] = "c";
  s.pending_game_actions.value["m"] = PendingGameAction{"s", "i", "c"};
  // The state shares the node with whoever else holds the pointer. Clearing gives up this
  // reference, and the node goes with the last one.
  s.propagation_node.value = std::make_shared<lxmf::SharedPropagationNode>();
  s.stats_snapshot.value = nlohmann::json::object();
  s.hub_interfaces_snapshot.value = nlohmann::json::object();
  s.discovered_propagation_nodes.value["n"] = nlohmann::json::object();
  s.auto_active_node.value = hash;
  s.relay_failure_windows.value[hash] = RelayFailureWindow{};
  s.last_delivery_announce_ms = 5;
  s.first_send_announce_at.value = base::MonoInstant{};
  s.first_send_announce_targets.value.insert(hash);
  s.interface_restart_marks.value["i"] = base::MonoInstant{};
  s.relay_check_at.value = base::MonoInstant{};
  s.last_auto_probe_at.value = base::MonoInstant{};
  s.last_refresh_at.value = base::MonoInstant{};

  // Called with no lock held, because the function takes the lock of each cache itself.
  clear_identity_runtime_state(s);

  EXPECT_TRUE(s.known_path_destinations.value.empty());
  // The flag has to fall together with its set, or it would go on describing contents that are
  // gone.
  EXPECT_FALSE(s.path_table_seeded);
  EXPECT_EQ(s.announce_cache.value.size(), 0u);
  EXPECT_TRUE(s.alerts.value.empty());
  EXPECT_TRUE(s.event_log.value.empty());
  EXPECT_TRUE(s.seen_announce_destinations.value.empty());
  EXPECT_FALSE(s.announces_seeded);
  EXPECT_TRUE(s.sent_awaiting_proof.value.empty());
  EXPECT_TRUE(s.client_msg_ids.value.empty());
  EXPECT_TRUE(s.pending_game_actions.value.empty());
  EXPECT_FALSE(s.propagation_node.value);
  EXPECT_FALSE(s.stats_snapshot.value);
  EXPECT_FALSE(s.hub_interfaces_snapshot.value);
  EXPECT_TRUE(s.discovered_propagation_nodes.value.empty());
  EXPECT_FALSE(s.auto_active_node.value);
  EXPECT_TRUE(s.relay_failure_windows.value.empty());
  EXPECT_EQ(s.last_delivery_announce_ms, 0u);
  EXPECT_FALSE(s.first_send_announce_at.value);
  EXPECT_TRUE(s.first_send_announce_targets.value.empty());
  EXPECT_TRUE(s.interface_restart_marks.value.empty());
  EXPECT_FALSE(s.relay_check_at.value);
  EXPECT_FALSE(s.last_auto_probe_at.value);
  EXPECT_FALSE(s.last_refresh_at.value);
}

}  // namespace
}  // namespace corvanta::runtime::startup_test

/*
 * Checks hydration and identity lookup against a real database and LXMF manager with freshly
 * generated keys. Tables of good and malformed values come first, then random text, and last a
 * full runtime that uses a hydrated key for encryption and finds it again after a restart.
 * Remembered keys live in the manager's map, which hydration consults before the contacts, so the
 * tests that reuse a manager empty the map between attempts. The map is reached under the
 * manager's mutex, which has to be free again before hydration runs.
 */
#include "corvanta-commands/commands/shared/identity_hydration.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iterator>
#include <random>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/hooks.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/identity_file.hpp"
#include "rns-runtime/reticulum.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

// These two belong to no generated key; the tests need them only as the active owner under which
// contacts are stored.
constexpr const char* kHydrationOwner = "0123456789abcdef0123456789abcdef";
constexpr const char* kHydrationOwnerLxmf = "fedcba9876543210fedcba9876543210";

// The same derivation that hydration uses for its check, so a contact stored under this address
// with the identity's own key has to pass.
std::string delivery_hex(const rns::identity::Identity& identity) {
  return base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash()));
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class HydrationTest : public ::testing::Test {
 protected:
  // The active identity decides whose contacts are searched, and the manager is where an accepted
  // key goes; hydration needs both to succeed.
  HydrationTest() {
    fx_.activate_identity(kHydrationOwner, kHydrationOwnerLxmf);
    fx_.install_manager(kHydrationOwner, kHydrationOwnerLxmf);
  }
  // `key_sql` is pasted in as an SQL expression, which lets a case store NULL or a number; text
  // has to bring its own quotes. Replacing the row lets each case store a new key under the same
  // address.
  void store_contact(const std::string& dest, const std::string& key_sql) {
    fx_.exec("INSERT OR REPLACE INTO contacts (dest_hash, identity_id, display_name, identity_pubkey) VALUES ('" +
             dest + "', '" + kHydrationOwner + "', 'Bob', " + key_sql + ")");
  }
  bool hydrate(std::string dest) { return fx_.run(hydrate_identity_from_contact(fx_.state_ptr(), std::move(dest))); }
  bool known(const std::string& dest) {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    // Reads the manager without testing for it, which holds because the constructor has installed
    // one.
    return fx_.state().lxmf.value->known_identities.contains(dest);
  }

  harness::RuntimeFixture fx_;
  // Has to stay above the address and the key text, since members are initialised in the order of
  // their declaration.
  rns::identity::Identity bob_ = rns::identity::identity_generate();
  std::string bob_dest_ = delivery_hex(bob_);
  std::string bob_key_ = base::to_hex(bob_.public_key());
};

TEST_F(HydrationTest, ContactKeysAreCheckedAgainstTheirDestinationBeforeTheyAreRemembered) {
  const auto other = rns::identity::identity_generate();
  struct Case {
    const char* what;
    std::string dest;       // as the caller gives it
    std::string key_sql;    // the stored identity_pubkey
    bool want;
    size_t mismatch_warnings;
  };
  // One case is good and each of the others spoils a single thing. The 126 digits are 63 bytes,
  // one short of a key; the addresses of 31 and 33 digits lie on either side of 32; and the "g"
  // keeps the length right while breaking the hex.
  const Case cases[] = {
      {"own key, spaces and capitals", "  " + upper(bob_dest_) + " ", "'" + upper(bob_key_) + "'", true, 0},
      {"another identity's key", bob_dest_, "'" + base::to_hex(other.public_key()) + "'", false, 1},
      {"null key", bob_dest_, "NULL", false, 0},
      {"number key", bob_dest_, "12345", false, 0},
      {"126 characters", bob_dest_, "'" + bob_key_.substr(0, 126) + "'", false, 0},
      {"31 characters", bob_dest_.substr(0, 31), "'" + bob_key_ + "'", false, 0},
      {"33 characters", bob_dest_ + "0", "'" + bob_key_ + "'", false, 0},
      {"not hex", "g" + bob_dest_.substr(1), "'" + bob_key_ + "'", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Without this the key remembered in the first case would answer for the later ones before
      // their contact row was read. The inner block frees the mutex, which hydration locks on this
      // same thread.
      std::lock_guard lock(fx_.state().lxmf.mutex);
      fx_.state().lxmf.value->known_identities.clear();
    }
    store_contact(bob_dest_, c.key_sql);
    base::log::Capture logs;
    EXPECT_EQ(hydrate(c.dest), c.want);
    // The result and the map have to agree: a refusal must not leave a key behind.
    EXPECT_EQ(known(bob_dest_), c.want);
    EXPECT_EQ(logs.count("contact identity public key does not match LXMF destination"), c.mismatch_warnings);
    if (c.mismatch_warnings) {
      const auto records = logs.records();
      const auto it = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.message == "contact identity public key does not match LXMF destination";
      });
      ASSERT_NE(it, records.end());
      EXPECT_NE(it->text.find("dest=" + bob_dest_), std::string::npos);
      // The expected address in the log is the one that the stored key really leads to, here the
      // other identity's.
      EXPECT_NE(it->text.find("expected=" + delivery_hex(other)), std::string::npos);
    } else if (!c.want) {
      EXPECT_TRUE(logs.records().empty()) << "quiet refusals";
    }
  }
}

TEST_F(HydrationTest, AKnownDestinationNeedsNoContactAndNoManagerMeansFalse) {
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value->known_identities[bob_dest_] = bob_.public_key();
  }
  // No contact row at all, and the database is not asked.
  fx_.exec("DROP TABLE contacts");
  // The table is gone, so true can only come from the manager's map.
  EXPECT_TRUE(hydrate(bob_dest_));

  // This fixture gets an active identity and a valid contact but no manager, so the key passes its
  // checks and the refusal comes at the end.
  harness::RuntimeFixture bare;
  bare.activate_identity(kHydrationOwner, kHydrationOwnerLxmf);
  bare.exec("INSERT INTO contacts (dest_hash, identity_id, identity_pubkey) VALUES ('" + bob_dest_ + "', '" + kHydrationOwner +
            "', '" + bob_key_ + "')");
  EXPECT_FALSE(bare.run(hydrate_identity_from_contact(bare.state_ptr(), bob_dest_))) << "nowhere to remember it";
}

TEST_F(HydrationTest, IdentityHashComesFromTheStoredActivityWhenNoNodeRuns) {
  const std::string upper_id = "00112233445566778899AABBCCDDEEFF";
  struct Case {
    const char* stored_sql;
    std::optional<std::string> want;
  };
  // The first two show that capitals and outer spaces are accepted and come back as plain lower
  // case. The others have 30 digits, 34 digits, a letter outside hex, a blob of 4 bytes and no
  // text at all, and each gives nothing.
  const Case cases[] = {
      {"'00112233445566778899AABBCCDDEEFF'", "00112233445566778899aabbccddeeff"},
      {"'  00112233445566778899aabbccddeeff '", "00112233445566778899aabbccddeeff"},
      {"'00112233445566778899aabbccddee'", std::nullopt},
      {"'00112233445566778899aabbccddeeff00'", std::nullopt},
      {"'zz112233445566778899aabbccddeeff'", std::nullopt},
      {"X'00112233'", std::nullopt},
      {"''", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_sql);
    fx_.exec(std::string("INSERT OR REPLACE INTO identity_activity (dest_hash, identity_hash, last_seen, first_seen) "
                         "VALUES ('") + bob_dest_ + "', " + c.stored_sql + ", 1, 1)");
    base::Hash16 dest{};
    // No transport is set up, so the lookup falls through to the database, which is searched by
    // the text form of the address.
    auto got = fx_.run(resolve_identity_hash_for_dest(fx_.state_ptr(), bob_dest_, dest));
    EXPECT_EQ(got ? std::optional(base::to_hex(*got)) : std::nullopt, c.want);
  }
  auto none = fx_.run(resolve_identity_hash_for_dest(fx_.state_ptr(), "ffffffffffffffffffffffffffffffff", {}));
  EXPECT_FALSE(none);
}

TEST_F(HydrationTest, StoredValuesOfAnyTextGiveFalseOrNothing) {
  // The fixed seed gives the same values on each run, so a failing round can be repeated.
  std::mt19937 random(20261214);
  const auto text_of = [&](size_t length) {
    static constexpr char kChars[] = "0123456789abcdefABCDEFxyz '\"\\\n";
    std::string out(length, '0');
    // The subtraction leaves out the terminating zero of the array, which would otherwise be drawn
    // as a character.
    for (auto& c : out) c = kChars[random() % (sizeof(kChars) - 1)];
    return out;
  };
  // Gathered around the lengths that matter: 32 digits for an identity hash and 128 for a key of
  // 64 bytes, with neighbours on both sides, plus nothing and something very long.
  const size_t lengths[] = {0, 1, 31, 32, 33, 64, 126, 127, 128, 129, 10'240};
  for (int round = 0; round < 60; ++round) {
    const std::string value = text_of(lengths[random() % std::size(lengths)]);
    SCOPED_TRACE(value.substr(0, 40));
    {
      std::lock_guard lock(fx_.state().lxmf.mutex);
      fx_.state().lxmf.value->known_identities.clear();
    }
    auto conn = fx_.db().get();
    auto contact = (*conn)->prepare(
        "INSERT OR REPLACE INTO contacts (dest_hash, identity_id, identity_pubkey) VALUES (?1, ?2, ?3)");
    // Bound as parameters because the values may contain quotes and backslashes, which would break
    // a statement put together from text.
    contact->bind(1, bob_dest_).bind(2, kHydrationOwner).bind(3, value);
    ASSERT_TRUE(contact->run());
    auto activity = (*conn)->prepare(
        "INSERT OR REPLACE INTO identity_activity (dest_hash, identity_hash, last_seen, first_seen) "
        "VALUES (?1, ?2, 1, 1)");
    activity->bind(1, bob_dest_).bind(2, value);
    ASSERT_TRUE(activity->run());
    // Gives up the connection before the coroutines run; otherwise the test would hold it until
    // the end of the round while their jobs ask the pool for one.
    conn = std::unexpected(std::string("released"));

    base::log::Capture logs;
    // Even text with the form of a key would have to lead to this very address, which random
    // digits do not do in practice.
    EXPECT_FALSE(hydrate(bob_dest_));
    for (const auto& record : logs.records()) {
      EXPECT_TRUE(record.message == "contact identity public key is invalid" ||
                  record.message == "contact identity public key does not match LXMF destination")
          << record.text;
    }
    const auto found = fx_.run(resolve_identity_hash_for_dest(fx_.state_ptr(), bob_dest_, {}));
    // Usually nothing is found. When something is, it must be the stored text without its outer
    // spaces and in lower case, so the test works that out on its own and compares.
    if (found) {
      std::string trimmed = value;
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(0, 1);
      EXPECT_EQ(base::to_hex(*found), [&] {
        std::string lower = trimmed;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
      }());
    }
  }
}

TEST(HydrationRestartTest, AContactsKeyLetsTheRuntimeEncryptBeforeAnyAnnounceAndIsKeptAcrossARestart) {
  namespace fs = std::filesystem;
  harness::RuntimeFixture fx;
  const auto own = rns::identity::identity_generate();
  const std::string own_hash = base::to_hex(own.hash());
  // The identity file has to be in place before the runtime starts, under a folder named by the
  // same hash that is made active below.
  const fs::path folder = fx.data_dir() / ".corvanta" / "identities" / own_hash;
  fs::create_directories(folder);
  ASSERT_TRUE(rns::identity::save_identity_file(own, folder / "identity"));
  fx.activate_identity(own_hash, delivery_hex(own));
  // No network: the runtime runs degraded, the LXMF side is all this needs.
  fx.set_instance_starter([](rns::runtime::InstanceEnvironment, fs::path, base::ShutdownSignal,
                             rns::runtime::SharedFlag) -> asio::awaitable<runtime::InstanceStartResult> {
    co_return std::unexpected(rns::runtime::ReticulumError{rns::runtime::ReticulumError::Transport{"offline"}});
  });
  fx.start_runtime();

  const auto bob = rns::identity::identity_generate();
  const std::string bob_dest = delivery_hex(bob);
  fx.exec("INSERT INTO contacts (dest_hash, identity_id, display_name, identity_pubkey) VALUES ('" + bob_dest +
          "', '" + own_hash + "', 'Bob', '" + base::to_hex(bob.public_key()) + "')");
  ASSERT_TRUE(fx.run(hydrate_identity_from_contact(fx.state_ptr(), bob_dest)));
  // The key is copied out so that the mutex is free again before the runtime is shut down.
  std::optional<rns::identity::PublicKey> key;
  {
    std::lock_guard lock(fx.state().lxmf.mutex);
    const auto& known = fx.state().lxmf.value->known_identities;
    if (auto it = known.find(bob_dest); it != known.end()) key = it->second;
  }
  ASSERT_TRUE(key);
  auto recipient = rns::identity::identity_from_public_key(*key);
  ASSERT_TRUE(recipient);
  const std::string text = "before any announce";
  // Encrypting with the remembered key and decrypting with the contact's own identity shows that
  // the right key was kept, which finding an entry in the map would not.
  auto sealed = rns::identity::identity_encrypt(*recipient, base::as_span(text));
  ASSERT_TRUE(sealed);
  auto opened = rns::identity::identity_decrypt(bob, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);

  // Hydration only queues the save, so shutting down at once also tests that the queued write is
  // not lost.
  fx.shutdown_runtime();
  fx.start_runtime();
  std::lock_guard lock(fx.state().lxmf.mutex);
  ASSERT_TRUE(fx.state().lxmf.value);
  // Nothing is hydrated after the restart, so the contact row alone would not put the key here.
  EXPECT_TRUE(fx.state().lxmf.value->known_identities.contains(bob_dest)) << "read back from the saved crypto state";
}

}  // namespace
}  // namespace corvanta::commands

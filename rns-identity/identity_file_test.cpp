/*
 * Checks saving and loading of identity files against real files in a temporary directory. Most
 * loading tests build bytes by hand or with a MessagePack packer, write them through the fixture
 * to one fixed path and load that path, so they exercise the file reader, the choice between
 * record and raw key, and the length check together. The saving tests also look at the directory
 * afterwards to see that a failed save left nothing behind.
 */
#include "rns-identity/identity_file.hpp"

#include <gtest/gtest.h>
#include <msgpack.hpp>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "base/file.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-identity/software_signer.hpp"
#include "base/temp_dir_testing.hpp"

namespace rns::identity {
namespace identity_file_test {

namespace fs = std::filesystem;

class IdentityFileTest : public ::testing::Test {
 protected:
  fs::path put(const ByteVec& content) const {
    fs::path path = dir_ / "identity";
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned. Truncation lets a loop call put repeatedly without leftovers
    // from a longer earlier content.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
  }

  // Declared before dir_, which is initialized from it; members are built in declaration order.
  base::TempDir temp_{"identity_file_test"};
  const fs::path dir_ = temp_.path();
};

// Needs a full identity: the optional key is dereferenced without a check.
ByteVec private_key_bytes(const Identity& identity) {
  auto key = identity.private_key();
  return ByteVec(key->begin(), key->end());
}

TEST_F(IdentityFileTest, SavedFileIsTheRaw64ByteKeyAndLoadsBackTheSameIdentity) {
  Identity identity = identity_generate();
  fs::path path = dir_ / "identity";
  ASSERT_TRUE(save_identity_file(identity, path));

  // Comparing the whole file with the key shows that no record header is written around it.
  EXPECT_EQ(base::read_file(path).value(), private_key_bytes(identity));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 means the owner may read and write and nobody else has
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = load_identity_file(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->hash(), identity.hash());
  EXPECT_EQ(loaded->private_key(), identity.private_key());
}

TEST_F(IdentityFileTest, RawKeySplitsIntoX25519PrivateAndEd25519Seed) {
  ByteVec raw(64);
  // The bytes run down from 0xF0 to 0xB1 without repeats, so swapped or shifted halves would show.
  // A leading 0xF0 is a small negative integer in MessagePack, not an array or map, so the file is
  // taken as a raw key.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0xF0 - i);
  auto loaded = load_identity_file(put(raw));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(ByteVec(loaded->x25519_private()->begin(), loaded->x25519_private()->end()),
            ByteVec(raw.begin(), raw.begin() + 32));
  Key32 seed = loaded->ed25519_seed().value();
  EXPECT_EQ(ByteVec(seed.begin(), seed.end()), ByteVec(raw.begin() + 32, raw.end()));
}

using Packer = msgpack::packer<msgpack::sbuffer>;

ByteVec pack(const std::function<void(Packer&)>& fill) {
  msgpack::sbuffer buffer;
  Packer packer(buffer);
  fill(packer);
  return ByteVec(buffer.data(), buffer.data() + buffer.size());
}

// Written with the binary type, while pack_text uses the string type; each packs a length header
// and then the body.
void pack_bin(Packer& p, const ByteVec& b) {
  p.pack_bin(static_cast<uint32_t>(b.size()));
  p.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
}

void pack_text(Packer& p, std::string_view s) {
  p.pack_str(static_cast<uint32_t>(s.size()));
  p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// Covers the positional array from both writers, a map keyed by field name, and a map keyed by
// field position (0) that also has an unknown entry to skip.
TEST_F(IdentityFileTest, IdentityPersistedRecordsLoadInEveryForm) {
  Identity identity = identity_generate();
  ByteVec key = private_key_bytes(identity);
  ByteVec forms[] = {
      base::RecordWriter().array(1).bytes(key).take(),
      pack([&](Packer& p) {
        p.pack_array(1);
        pack_bin(p, key);
      }),
      pack([&](Packer& p) {
        p.pack_map(1);
        pack_text(p, "private_key");
        pack_bin(p, key);
      }),
      pack([&](Packer& p) {
        p.pack_map(2);
        pack_text(p, "comment");
        pack_text(p, "extra keys are skipped");
        p.pack_uint64(0);
        pack_bin(p, key);
      }),
  };
  for (const auto& form : forms) {
    auto loaded = load_identity_file(put(form));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->hash(), identity.hash());
  }
}

TEST_F(IdentityFileTest, WrongKeyLengthsFailWithTheLengthFound) {
  ByteVec key32(32, 0x42);
  // A raw key whose first bytes happen to form a complete record: [bin of 2 bytes].
  ByteVec record_prefix = {0x91, 0xC4, 0x02, 0x01, 0x02};
  // 0x91 opens an array of one and 0xC4 0x02 a binary of two bytes, so the record ends after five
  // bytes. The other 59 do not stop it from decoding, and the error reports length 2 although the
  // file has the 64 bytes of a raw key.
  record_prefix.resize(64, 0x33);
  struct Case {
    ByteVec content;
    size_t length;
  } cases[] = {
      {ByteVec{}, 0},
      {ByteVec(63, 0x01), 63},
      {ByteVec(65, 0x01), 65},
      {base::RecordWriter().array(1).bytes(key32).take(), 32},  // not retried as raw bytes
      {record_prefix, 2},
  };
  for (const auto& c : cases) {
    auto loaded = load_identity_file(put(c.content));
    ASSERT_FALSE(loaded) << c.length;
    EXPECT_EQ(loaded.error(), IdentityError::invalid_private_key_length(c.length));
  }
}

TEST_F(IdentityFileTest, IdentitiesWithoutBothLocalPrivateKeysAreNotSaved) {
  Identity full = identity_generate();
  Identity public_only = *identity_from_public_key(full.public_key());
  auto signer = SoftwareSigner::generate();
  Identity hardware = *identity_with_external_signer(signer->public_key(), signer);
  for (const Identity* identity : {&public_only, &hardware}) {
    auto saved = save_identity_file(*identity, dir_ / "identity");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), IdentityError::decryption_failed());
    EXPECT_EQ(saved.error().message(), "decryption failed");
  }
  // Both refusals come before any file is created.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(IdentityFileTest, FileErrorsAreIo) {
  auto missing = load_identity_file(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IdentityError::Kind::Io);
  EXPECT_EQ(missing.error().io.kind, base::IoError::Kind::NotFound);

  // The parent directory "no" does not exist, so the write itself fails; the identity is full and
  // passes the key check.
  auto unwritable = save_identity_file(identity_generate(), dir_ / "no" / "identity");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind, IdentityError::Kind::Io);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(IdentityFileTest, MutatedFilesNeverCrashTheLoader) {
  ByteVec seed = base::RecordWriter().array(1).bytes(private_key_bytes(identity_generate())).take();
  // A fixed seed repeats the same choice of mutations in each run, though the key underneath is
  // newly generated.
  std::mt19937 rng(2024);
  for (int round = 0; round < 1500; ++round) {
    ByteVec data = seed;
    // Makes one to three changes, stopping early once the data is empty because a remainder by
    // size zero is undefined.
    for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n && !data.empty(); ++m) {
      size_t at = rng() % data.size();
      if (rng() % 2) {
        data[at] = static_cast<uint8_t>(rng());
      } else {
        // Cuts the data at the chosen position; position 0 leaves an empty file.
        data.resize(at);
      }
    }
    auto loaded = load_identity_file(put(data));
    // A load may still succeed, for instance when a changed byte falls inside the key. When it
    // fails, the content must be the reason, not the reading of the file.
    if (!loaded) {
      EXPECT_NE(loaded.error().kind, IdentityError::Kind::Io);
    }
  }
}

}  // namespace identity_file_test
}  // namespace rns::identity

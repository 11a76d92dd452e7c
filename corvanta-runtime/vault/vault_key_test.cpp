/*
 * Checks the vault key from the bottom up: first the Argon2 library against a published vector,
 * then the layout of the context text, then the whole derivation against one rebuilt from library
 * calls. A token sealed with the rebuilt key must also open through the module. The last test
 * covers which parameters are refused, and with which message.
 */
#include "corvanta-runtime/vault/vault_key.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "rns-crypto/crypto.hpp"

namespace corvanta::runtime::vault_key_test {
namespace {

// HKDF-SHA256 straight from libcrypto, for a key derived without the module's path.
base::ByteVec openssl_hkdf(base::ByteSpan ikm, base::ByteSpan info, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // A writable array because the parameter constructor takes a non-const pointer; the length 0
  // passed with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  // No salt entry is given, which matches the module's HKDF call. The end marker is required,
  // since the list is read up to it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  base::ByteVec out(length);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(Argon2idLibrary, GivesTheRfc9106Vector) {
  std::array<uint8_t, 32> password;
  password.fill(0x01);
  std::array<uint8_t, 16> salt;
  salt.fill(0x02);
  std::array<uint8_t, 8> secret;
  secret.fill(0x03);
  std::array<uint8_t, 12> ad;
  ad.fill(0x04);
  std::array<uint8_t, 32> out{};
  // The low-level context is needed because argon2id_hash_raw has no arguments for a secret or
  // associated data, and this vector uses both.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = out.size();
  ctx.pwd = password.data();
  ctx.pwdlen = password.size();
  ctx.salt = salt.data();
  ctx.saltlen = salt.size();
  ctx.secret = secret.data();
  ctx.secretlen = secret.size();
  ctx.ad = ad.data();
  ctx.adlen = ad.size();
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  // The version number is hashed along with the inputs, so another one would give different
  // output.
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(base::to_hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(VaultKey, ContextBindsCostsAndRawSalt) {
  std::array<uint8_t, 16> salt;
  // Bytes 0xf0 to 0xff are not printable ASCII, so a salt written as text would be noticed; as hex
  // it would also take 32 bytes instead of 16.
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(0xf0 + i);
  const base::ByteVec context = vault_key_context(48128, 3, 1, salt);
  const std::string head = "corvanta-vault-v1|argon2id|48128|3|1|";
  // 37 bytes of text and 16 of salt make the 53 checked next.
  ASSERT_EQ(head.size(), 37u);
  ASSERT_EQ(context.size(), 53u);
  EXPECT_EQ(std::string(context.begin(), context.begin() + 37), head);
  EXPECT_TRUE(std::equal(salt.begin(), salt.end(), context.begin() + 37));
}

TEST(VaultKey, MatchesAKeyDerivedWithoutTheModule) {
  // The second letter takes two bytes in UTF-8, so the passcode has 11 characters but 12 bytes,
  // and it is the bytes that are hashed.
  const std::string passcode = "pässcode 12";
  std::array<uint8_t, 16> salt;
  salt.fill(0x5a);
  std::array<uint8_t, 32> stretched{};
  ASSERT_EQ(argon2id_hash_raw(kVaultPasses, kVaultMemoryCost, kVaultLanes, passcode.data(), passcode.size(),
                              salt.data(), salt.size(), stretched.data(), stretched.size()),
            ARGON2_OK);
  // The costs are spelled out here but come from the constants in the call above. If a constant
  // changes, this text must change with it.
  const std::string info_head = "corvanta-vault-v1|argon2id|48128|3|1|";
  base::ByteVec info(info_head.begin(), info_head.end());
  base::append(info, salt);
  const base::ByteVec expected = openssl_hkdf(stretched, info, 64);

  auto key = derive_vault_key(passcode, salt, kVaultMemoryCost, kVaultPasses, kVaultLanes);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(base::to_hex(*key), base::to_hex(expected));

  // A vault sealed with that independent key opens through the module.
  std::array<uint8_t, 64> private_key;
  // Multiplying by 7 modulo 256 gives 64 distinct bytes (1, 8, 15 and so on), so a shifted or
  // swapped byte cannot go unnoticed.
  for (size_t i = 0; i < private_key.size(); ++i) private_key[i] = static_cast<uint8_t>(i * 7 + 1);
  auto token = rns::crypto::token_encrypt(private_key, expected);
  ASSERT_TRUE(token.has_value());
  // Filled by position: the costs go in as memory, passes, lanes, followed by the hex salt and
  // token and no phrase token.
  const EncryptedVault vault{1, "argon2id", kVaultMemoryCost, kVaultPasses, kVaultLanes, base::to_hex(salt),
                             base::to_hex(*token), std::nullopt};
  auto opened = decrypt_vault_key(passcode, vault);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), private_key.begin()));
}

TEST(VaultKey, RefusedParametersNameTheirCause) {
  const std::array<uint8_t, 16> salt{};
  struct Case {
    uint32_t m, t, p;
    size_t salt_length;
    const char* text;
  };
  // Argon2 wants at least 8 KiB per lane, so 7 fails for one lane and 15 for two. The values
  // 1048577, 65 and 17 each lie one above a limit. The last row also has an empty salt, yet
  // expects the limit message, which shows that the limits are checked before the library sees
  // anything.
  const Case cases[] = {
      {48128, 3, 1, 4, "key derivation failed: salt is too short"},
      {7, 1, 1, 16, "key derivation failed: memory cost is too small"},
      {15, 1, 2, 16, "key derivation failed: memory cost is too small"},
      {64, 0, 1, 16, "key derivation failed: time cost is too small"},
      {64, 1, 0, 16, "key derivation failed: not enough threads"},
      // Costs a crafted file could ask for are refused before any memory is taken.
      {UINT32_MAX, 3, 1, 16, "invalid vault: unsupported kdf parameters"},
      {1048577, 3, 1, 16, "invalid vault: unsupported kdf parameters"},
      {48128, UINT32_MAX, 1, 16, "invalid vault: unsupported kdf parameters"},
      {48128, 65, 1, 16, "invalid vault: unsupported kdf parameters"},
      {48128, 3, UINT32_MAX, 16, "invalid vault: unsupported kdf parameters"},
      {48128, 3, 17, 16, "invalid vault: unsupported kdf parameters"},
      {UINT32_MAX, UINT32_MAX, UINT32_MAX, 0, "invalid vault: unsupported kdf parameters"},
  };
  for (const auto& c : cases) {
    // The span covers the front of a 16-byte array, so a row's salt length must not exceed 16.
    auto key = derive_vault_key("pass", base::ByteSpan(salt.data(), c.salt_length), c.m, c.t, c.p);
    ASSERT_FALSE(key.has_value()) << c.m << " " << c.t << " " << c.p;
    EXPECT_EQ(key.error().message(), c.text) << c.m << " " << c.t << " " << c.p;
  }
  // The system's own costs and the limits themselves pass; the empty passcode is a passcode.
  EXPECT_TRUE(derive_vault_key("", salt, kVaultMemoryCost, kVaultPasses, kVaultLanes).has_value());
  // 8 KiB for each of 16 lanes is 128 KiB, the least Argon2 accepts there, which keeps 64 passes
  // cheap.
  EXPECT_TRUE(derive_vault_key("x", salt, 8 * kMaxVaultLanes, kMaxVaultPasses, kMaxVaultLanes).has_value());
}

}  // namespace
}  // namespace corvanta::runtime::vault_key_test

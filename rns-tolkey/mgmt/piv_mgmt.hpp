#pragma once
// Putting keys into the PIV identity slots: GET METADATA, GENERATE ASYMMETRIC KEY PAIR, the
// vendor's IMPORT KEY, and the mutual authentication with the management key (9B) that both
// need, with the ECB block operations under that key.
//
//   if (auto ok = authenticate_management_key(session); !ok) return ok.error();
//   auto answer = send_piv_command(session, generate_key_in_slot(kSlotSigning, kAlgorithmEd25519));

#include <cstdint>
#include <expected>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-tolkey/backend/piv_session.hpp"
#include "rns-tolkey/hardware_key_error.hpp"

namespace rns::tolkey {

inline constexpr uint8_t kAlgorithmEd25519 = 0xE0;
inline constexpr uint8_t kAlgorithmX25519 = 0xE1;
inline constexpr uint8_t kKeyTagEd25519 = 0x07;
inline constexpr uint8_t kKeyTagX25519 = 0x08;
inline constexpr uint8_t kManagementKeyRef = 0x9B;

// Management-key algorithms as the key's metadata names them.
inline constexpr uint8_t kMgmtTripleDes = 0x03;
inline constexpr uint8_t kMgmtAes128 = 0x08;
inline constexpr uint8_t kMgmtAes192 = 0x0A;
inline constexpr uint8_t kMgmtAes256 = 0x0C;

// The factory-default management key; the system never changes it.
inline constexpr uint8_t kDefaultManagementKey[24] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4,
                                                      5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};

// Touch-policy bytes of an imported key.
inline constexpr uint8_t kTouchNever = 0x01;
inline constexpr uint8_t kTouchAlways = 0x02;
inline constexpr uint8_t kTouchCached = 0x03;

// One command on the session's connection, chaining followed: data and final status word.
std::expected<base::ByteVec, HardwareKeyError> send_piv_command(PivSession& session, base::ByteSpan command);

// GET METADATA of one key reference: the data, or the error its status word stands for.
std::expected<base::ByteVec, HardwareKeyError> read_piv_metadata(PivSession& session, uint8_t key_ref);

// The GENERATE ASYMMETRIC KEY PAIR command (PIN policy once, touch never).
base::ByteVec generate_key_in_slot(uint8_t slot, uint8_t algorithm);
// The 32-byte point under tag 86 of a generation answer's data.
std::expected<crypto::Key32, HardwareKeyError> parse_generated_public_key(base::ByteSpan data);
// The IMPORT KEY command for a 32-byte private key (PIN policy once). The caller wipes it.
base::ByteVec import_key_to_slot(uint8_t slot, uint8_t algorithm, uint8_t key_tag, const crypto::Key32& private_key,
                                 uint8_t touch_policy);

// The whole mutual authentication with the factory-default management key.
std::expected<void, HardwareKeyError> authenticate_management_key(PivSession& session);

// The second GENERAL AUTHENTICATE: our decryption of the card's witness and our challenge.
base::ByteVec mgmt_general_authenticate(uint8_t algorithm, base::ByteSpan decrypted_witness, base::ByteSpan challenge);
// Tag 80 (the card's witness) and tag 82 (its answer to our challenge) of an answer's data.
std::expected<base::ByteVec, HardwareKeyError> parse_witness(base::ByteSpan data);
std::expected<base::ByteVec, HardwareKeyError> parse_auth_response(base::ByteSpan data);

// ECB block by block, nothing added, under `key` (the factory default unless given).
std::expected<base::ByteVec, HardwareKeyError> mgmt_ecb_decrypt(uint8_t algorithm, base::ByteSpan data,
                                                                base::ByteSpan key = kDefaultManagementKey);
std::expected<base::ByteVec, HardwareKeyError> mgmt_ecb_encrypt(uint8_t algorithm, base::ByteSpan data,
                                                                base::ByteSpan key = kDefaultManagementKey);

}  // namespace rns::tolkey

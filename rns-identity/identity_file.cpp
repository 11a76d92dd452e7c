/*
 * Moves a full identity's private key between memory and disk. Saving joins both private halves
 * and writes them bare. Both loaders differ only in how they read the bytes, then share one path:
 * the content is tried as a record first and taken as the raw key otherwise, and
 * identity_from_private_key judges the length of whichever was chosen.
 */
#include "rns-identity/identity_file.hpp"

#include "base/file.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/record.hpp"

namespace rns::identity {
namespace {

// The order here fixes the index used on the fields read: private_key is element 0.
constexpr std::string_view kIdentityFields[] = {"private_key"};
constexpr base::RecordSpec kIdentityRecord{"IdentityPersisted", kIdentityFields};

// The key held by an IdentityPersisted record; nothing when `content` is not one.
std::optional<ByteVec> decode_identity_record(ByteSpan content) {
  auto value = base::DecodedValue::parse(content);
  if (!value) return std::nullopt;
  auto fields = base::read_record(value->root(), kIdentityRecord);
  if (!fields) return std::nullopt;
  auto key = base::read_bytes((*fields)[0]);
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace

std::expected<void, IdentityError> save_identity_file(const Identity& identity, const std::filesystem::path& path) {
  if (!identity.x25519_private() || !identity.signing_key()) {
    return std::unexpected(IdentityError::decryption_failed());
  }
  // private_key() has a value here, because the check above found both halves.
  PrivateKey key = *identity.private_key();
  auto written = base::write_private_file(path, key);
  // Wiped before the result is examined, so a failed write leaves no key in this buffer either.
  base::secure_zero(key);
  if (!written) return std::unexpected(IdentityError::from_io(written.error()));
  return {};
}

namespace {

std::expected<Identity, IdentityError> identity_from_file(std::expected<ByteVec, base::IoError> content) {
  if (!content) return std::unexpected(IdentityError::from_io(content.error()));
  // A record that decodes is final, even with a key of the wrong length.
  std::optional<ByteVec> record_key = decode_identity_record(*content);
  auto identity = identity_from_private_key(record_key ? ByteSpan(*record_key) : ByteSpan(*content));
  // Both buffers are wiped only now, since the spans passed above point into them; a record's key
  // is a second copy beside the file content.
  if (record_key) base::secure_zero(*record_key);
  base::secure_zero(*content);
  return identity;
}

}  // namespace

std::expected<Identity, IdentityError> load_identity_file(const std::filesystem::path& path) {
  return identity_from_file(base::read_own_file(path, kMaxIdentityFileSize));
}

// Unlike load_identity_file, passes no size limit to the reader.
std::expected<Identity, IdentityError> load_chosen_identity_file(const std::filesystem::path& path) {
  return identity_from_file(base::read_file(path));
}

}  // namespace rns::identity

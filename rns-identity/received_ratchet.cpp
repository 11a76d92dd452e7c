/*
 * Saves, loads and expires received ratchets, each a public key with the time it arrived, one to a
 * file. The sweep lists a directory, puts each regular file through the same load function and
 * expiry test that callers can use, and then deletes those that fail to load or are too old.
 * Errors in saving and loading go back to the caller, while the sweep logs a failed removal and
 * carries on.
 */
#include "rns-identity/received_ratchet.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/record.hpp"
#include "base/msgpack/writer.hpp"

namespace rns::identity {
namespace {

// Saving writes the fields in this order, and decoding picks them by these indexes.
constexpr std::string_view kReceivedFields[] = {"ratchet", "received"};
constexpr base::RecordSpec kReceivedRecord{"ReceivedRatchetPersisted", kReceivedFields};

// The files of `dir` the sweep removes.
std::vector<std::filesystem::path> files_to_remove(const std::filesystem::path& dir, double now) {
  // Paths are collected first and deleted by the caller, so the directory does not change under
  // the iterator.
  std::vector<std::filesystem::path> marked;
  std::error_code ec;
  // A directory that cannot be opened sets `ec`, and the result is simply empty.
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A link is left alone: it is never read back, so it holds no ratchet to expire.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    auto loaded = load_received_ratchet(it->path());
    if (!loaded || received_ratchet_expired(*loaded, now)) marked.push_back(it->path());
  }
  return marked;
}

}  // namespace

bool received_ratchet_expired(const ReceivedRatchet& ratchet, double now) {
  // With NaN or positive infinity the comparison below would be false at any time, and the ratchet
  // would never expire.
  if (!std::isfinite(ratchet.received)) return true;
  // An age exactly equal to the limit is still kept, and so is a time in the future, which gives a
  // negative age.
  return now - ratchet.received > kReceivedRatchetExpiry;
}

std::expected<void, base::IoError> save_received_ratchet(const ReceivedRatchet& ratchet,
                                                         const std::filesystem::path& path) {
  base::ByteVec record;
  try {
    record = base::RecordWriter().array(2).bytes(ratchet.ratchet).f64(ratchet.received).take();
  } catch (const std::exception& e) {
    return std::unexpected(base::IoError::other(e.what()));
  }
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, and there is no directory to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
  }
  return base::write_private_file(path, record);
}

std::expected<ReceivedRatchet, base::IoError> decode_received_ratchet(base::ByteSpan content) {
  auto value = base::DecodedValue::parse(content);
  if (!value) return std::unexpected(value.error().to_io_error());
  auto fields = base::read_record(value->root(), kReceivedRecord);
  if (!fields) return std::unexpected(fields.error().to_io_error());
  auto key = base::read_bytes((*fields)[0]);
  if (!key) return std::unexpected(key.error().to_io_error());
  auto received = base::read_f64((*fields)[1]);
  if (!received) return std::unexpected(received.error().to_io_error());
  // The copy below writes into a fixed 32-byte key, so the length must be settled first.
  if (key->size() != 32) return std::unexpected(base::IoError::invalid_data("invalid ratchet public key length"));
  ReceivedRatchet out;
  std::copy(key->begin(), key->end(), out.ratchet.begin());
  out.received = *received;
  return out;
}

std::expected<ReceivedRatchet, base::IoError> load_received_ratchet(const std::filesystem::path& path) {
  // A key of 32 bytes and a time, with their record.
  constexpr size_t kMaxReceivedRatchetFileSize = 1024;
  // The longest record saving produces is 1 + 3 + 64 + 9 = 77 bytes, when each key byte needs a
  // prefix, so the limit leaves ample room.
  auto content = base::read_own_file(path, kMaxReceivedRatchetFileSize);
  if (!content) return std::unexpected(content.error());
  return decode_received_ratchet(*content);
}

size_t clean_received_ratchets(const std::filesystem::path& dir, const base::Clock& clock) {
  size_t removed = 0;
  // The time is read once, so all files are judged against the same moment.
  for (const auto& path : files_to_remove(dir, clock.now_timestamp())) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec)) {
      ++removed;
    } else {
      // remove returns false without an error when the file was already gone; this gives the log
      // line a reason to show.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      BASE_LOG(error, "rns_identity::ratchet", "failed to remove expired/corrupt ratchet file",
               {"path", path.string()}, {"error", ec.message()});
    }
  }
  return removed;
}

}  // namespace rns::identity

/*
 * Stores each signed outbound message as a small file named by its id and turns those files back
 * into queued messages at the next start. Sending writes through keep_in_outbox, and
 * drop_from_outbox removes the file. At a start, take_resumable_sends reads the folder, drops what
 * is too old and lets the database decide which rows are still open; resume_outbox then hands the
 * survivors to the router. Files and rows are matched only by message id, so an entry whose
 * content does not hash to its own file name is discarded.
 */
#include "corvanta-runtime/lxmf/outbox.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "corvanta-db/schema/startup_repairs.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "lxmf-core/router.hpp"
#include "lxmf-core/router_step.hpp"

namespace corvanta::runtime {
namespace {

namespace fs = std::filesystem;

// A file: this version byte, the method, the method the user asked for, then the signed message
// without a stamp (the router finds its stamp again).
constexpr uint8_t kOutboxVersion = 1;
// Offsets 0, 1 and 2 hold the version, the method and the requested method; the packed message
// starts at offset 3.
constexpr size_t kOutboxHead = 3;
constexpr size_t kMaxOutboxEntrySize = kOutboxHead + kMaxPackedMessageLength;

// The id is the hex text of a 32-byte hash, hence 64 digits. It is also used as a file name, and
// this check admits no separators, dots or upper-case letters.
bool is_message_id(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool known_method(uint8_t method) {
  return method == static_cast<uint8_t>(lxmf::DeliveryMethod::Opportunistic) ||
         method == static_cast<uint8_t>(lxmf::DeliveryMethod::Direct) ||
         method == static_cast<uint8_t>(lxmf::DeliveryMethod::Propagated);
}

std::optional<OutboxEntry> decode_entry(std::string_view id, base::ByteSpan bytes, const base::Hash16& source) {
  // The size test comes first because the later ones index into the bytes: with more than
  // kOutboxHead + kPackedHeadLength bytes, the payload's first byte exists and can be compared.
  if (bytes.size() <= kOutboxHead + lxmf::kPackedHeadLength || bytes[0] != kOutboxVersion || !known_method(bytes[1]) ||
      bytes[kOutboxHead + lxmf::kPackedHeadLength] != lxmf::kStamplessPayloadHead) {
    return std::nullopt;
  }
  auto message = lxmf::unpack_lxmf_message(bytes.subspan(kOutboxHead));
  // Ours, whole and under its own name: anything else is not resent.
  if (!message || !message->hash || base::to_hex(*message->hash) != id || message->source_hash != source ||
      message->stamp) {
    return std::nullopt;
  }
  message->incoming = false;
  // Sent as the bytes that were signed, whatever its texts read back as.
  message->signed_payload = std::move(message->received_payload);
  // Moving out of an optional leaves it engaged with an emptied value, so it is reset to read as
  // absent.
  message->received_payload.reset();
  message->method = static_cast<lxmf::DeliveryMethod>(bytes[1]);
  message->state = lxmf::kMessageStateCreated;
  return OutboxEntry{std::string(id), std::move(*message), bytes[2]};
}

// The error_code overload does not throw for a file that is already gone or cannot be removed.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// An age equal to the limit is still kept, and so is a timestamp ahead of the clock, whose age is
// negative. With a limit of L seconds, a message of age L + 10 is dropped with its file and one of
// age 20 stays.
std::vector<OutboxEntry> drop_expired(const fs::path& lxmf_dir, std::vector<OutboxEntry> entries, double now) {
  std::erase_if(entries, [&](const OutboxEntry& entry) {
    const double age = now - entry.message.timestamp;
    if (age <= lxmf::kOutboundMessageMaxAge) return false;
    BASE_LOG(warn, kLxmfLogTarget, "outbound message expired while the messenger was stopped; failing it",
             {"msg_id", entry.id}, {"age_secs", age});
    remove_quietly(outbox_dir(lxmf_dir) / entry.id);
    return true;
  });
  return entries;
}

// Keeps the entries whose ids the database reported as still open; the others have ended or have
// no row, so their files go as well.
std::vector<OutboxEntry> keep_in_progress(const fs::path& lxmf_dir, std::vector<OutboxEntry> entries,
                                          const std::vector<std::string>& in_progress) {
  const std::unordered_set<std::string> open(in_progress.begin(), in_progress.end());
  std::erase_if(entries, [&](const OutboxEntry& entry) {
    if (open.contains(entry.id)) return false;
    remove_quietly(outbox_dir(lxmf_dir) / entry.id);
    return true;
  });
  return entries;
}

std::vector<std::string> outbox_ids(const std::vector<OutboxEntry>& entries) {
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& entry : entries) ids.push_back(entry.id);
  return ids;
}

}  // namespace

fs::path outbox_dir(const fs::path& lxmf_dir) { return lxmf_dir / "outbox"; }

fs::path outbox_dir_of(const fs::path& app_dir, std::string_view identity_hash) {
  return outbox_dir(app_dir / "identities" / std::string(identity_hash) / "lxmf");
}

bool keep_in_outbox(const fs::path& lxmf_dir, const lxmf::LxmfMessage& message, uint8_t requested_method) {
  // A stamped message is not kept, because decode_entry rejects any entry that carries a stamp.
  // Without a hash there is no file name, and an empty folder means there is nowhere to write.
  if (lxmf_dir.empty() || !message.hash || message.stamp) return false;
  const std::string id = base::to_hex(*message.hash);
  auto packed = lxmf::pack_lxmf_message(message);
  if (!packed) return false;
  // The order of these three bytes must match what decode_entry reads at offsets 0 to 2.
  base::ByteVec bytes{kOutboxVersion, static_cast<uint8_t>(message.method), requested_method};
  base::append(bytes, *packed);
  const fs::path dir = outbox_dir(lxmf_dir);
  auto made = base::create_private_directories(dir);
  // A crash before the system writes it back loses the file, as a crash then loses the row's
  // last writes: the message is failed at the next start, as it would have been without it.
  auto written = made ? base::write_private_file(dir / id, bytes, base::FileSync::Deferred)
                      : std::expected<void, base::IoError>(std::unexpected(made.error()));
  if (!written) {
    BASE_LOG(warn, kLxmfLogTarget, "outbound message not kept for a restart", {"msg_id", id},
             {"error", written.error().message()});
    return false;
  }
  return true;
}

void drop_from_outbox(const fs::path& dir, std::string_view id) {
  // An empty id would otherwise name the folder itself, and one with separators could name a path
  // elsewhere.
  if (!is_message_id(id)) return;
  remove_quietly(dir / std::string(id));
}

std::vector<OutboxEntry> read_outbox(const fs::path& lxmf_dir, const base::Hash16& source) {
  std::vector<OutboxEntry> entries;
  if (lxmf_dir.empty()) return entries;
  const fs::path dir = outbox_dir(lxmf_dir);
  std::error_code error;
  fs::directory_iterator it(dir, error);
  // A folder that does not exist yet, as before the first send, ends here as an empty outbox.
  if (error) return entries;
  for (const auto& file : it) {
    const std::string name = file.path().filename().string();
    std::optional<OutboxEntry> entry;
    if (is_message_id(name)) {
      if (auto bytes = base::read_own_file(file.path(), kMaxOutboxEntrySize)) entry = decode_entry(name, *bytes, source);
    }
    if (!entry) {
      // Temporary files of a write cut short are removed as well.
      BASE_LOG(warn, kLxmfLogTarget, "unreadable outbox entry removed", {"file", name});
      remove_quietly(file.path());
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  // Oldest first, so that the queue goes out in the order it was written.
  std::ranges::sort(entries, [](const OutboxEntry& a, const OutboxEntry& b) {
    // The id breaks ties between equal timestamps, so the order does not depend on how the
    // directory lists its files.
    return std::tie(a.message.timestamp, a.id) < std::tie(b.message.timestamp, b.id);
  });
  return entries;
}

// The order of the three steps matters. Expired entries leave first, so their ids are not among
// those the database is asked to spare. The database answers with the ids still in progress, and
// only then are the files of all other entries removed.
std::vector<OutboxEntry> take_resumable_sends(db::DbPool& pool, std::string_view identity_hash,
                                              const fs::path& lxmf_dir, const base::Hash16& own, double now) {
  auto kept = drop_expired(lxmf_dir, read_outbox(lxmf_dir, own), now);
  auto in_progress = db::fail_stale_outbound_messages(pool, identity_hash, outbox_ids(kept));
  return keep_in_progress(lxmf_dir, std::move(kept), in_progress);
}

std::vector<std::string> resume_outbox(LxmfManager& manager, std::vector<OutboxEntry> entries) {
  std::vector<std::string> refused;
  if (entries.empty()) return refused;
  const double now = manager.clock->now_timestamp();
  size_t resumed = 0;
  for (auto& entry : entries) {
    // Copied out because the message is moved into the router below, while the refusal path still
    // needs the hash. Entries from read_outbox have one, since decode_entry rejects a message
    // without it.
    const base::Hash32 hash = *entry.message.hash;
    if (entry.message.method == lxmf::DeliveryMethod::Direct) {
      manager.direct_sends[hash] = now;
      // The automatic choice is restored from the stored byte, since the new manager starts
      // without it.
      if (entry.requested_method == kMethodAutomatic) manager.auto_sends.insert(hash);
    }
    // A true result means the router refused the message, so this branch undoes the bookkeeping
    // made above and removes the file.
    if (lxmf::submit_outbound_message(manager.router, std::move(entry.message))) {
      BASE_LOG(warn, kLxmfLogTarget, "resumed outbound message has no propagation node; failing it",
               {"msg_id", entry.id});
      forget_outbound_message(manager, hash);
      drop_from_outbox(outbox_dir(manager.lxmf_dir), entry.id);
      refused.push_back(entry.id);
      continue;
    }
    ++resumed;
  }
  BASE_LOG(info, kLxmfLogTarget, "outbound messages in transit at the last stop queued again", {"count", resumed});
  return refused;
}

}  // namespace corvanta::runtime

#pragma once
// Outbound messages kept on disk from their queueing until their row ends, so that a start after
// a stop or a crash sends again what was in transit instead of failing it. One file per message
// in the identity's "outbox" folder, named by the message id: its signed wire form and how it was
// to go. A receiver that already stored a resent copy drops it and proves it again.
//
//   keep_in_outbox(manager.lxmf_dir, message, requested_method);        // after its row, before its queue
//   drop_from_outbox(outbox_dir_of(app_dir, identity), id);             // once its row ended
//   auto kept = take_resumable_sends(pool, identity, manager.lxmf_dir, own, now);  // at start
//   resume_outbox(manager, std::move(kept));

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "lxmf-core/message.hpp"

namespace corvanta::runtime {

struct OutboxEntry {
  std::string id;  // 64 lower-case hex digits
  lxmf::LxmfMessage message;
  uint8_t requested_method = 0;
};

std::filesystem::path outbox_dir(const std::filesystem::path& lxmf_dir);
// The same folder from the application folder and the identity's hash.
std::filesystem::path outbox_dir_of(const std::filesystem::path& app_dir, std::string_view identity_hash);

// Writes the signed message's file; false (logged) when it could not be kept, in which case the
// message still goes but would not be resumed after a stop.
bool keep_in_outbox(const std::filesystem::path& lxmf_dir, const lxmf::LxmfMessage& message,
                    uint8_t requested_method);
// Removes a message's file; nothing when there is none or `id` is no message id.
void drop_from_outbox(const std::filesystem::path& dir, std::string_view id);

// Every readable message of the outbox sent from `source`; files that cannot be read as one (a
// torn write, a stray name) are removed with a warning.
std::vector<OutboxEntry> read_outbox(const std::filesystem::path& lxmf_dir, const base::Hash16& source);

// The start's repair of the identity's sends: every outbound row left under way is failed (as
// `fail_stale_outbound_messages` does), but for those kept in the outbox and younger than the
// router's outbound age limit, which are returned, oldest first, to be queued again. Expired
// ones are logged with their age; the files of ended or missing rows are removed. A blocking job.
std::vector<OutboxEntry> take_resumable_sends(db::DbPool& pool, std::string_view identity_hash,
                                              const std::filesystem::path& lxmf_dir, const base::Hash16& own,
                                              double now);

// Queues the messages again. A Direct message begins its retry window now: the time the program
// was stopped was not spent trying. Returns the ids the router refused (a Propagated message
// with no node to go to), whose files are removed.
std::vector<std::string> resume_outbox(LxmfManager& manager, std::vector<OutboxEntry> entries);

}  // namespace corvanta::runtime

#pragma once
// The router state that survives a restart: five collections, each one MessagePack value in a
// file of its own in the router's storage directory.
//
// Written form: records as arrays, hashes and tokens as arrays of integers, every time as a
// float64. The readers also take records as maps keyed by field name (str or bin) or index,
// hashes as bin (a longer one gives its front) and times as any number.

#include <expected>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "base/msgpack/reader.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "lxmf-core/ticket.hpp"

namespace lxmf {

using TimestampMap = std::unordered_map<base::Hash32, double, base::ArrayHash>;

// The persisted collections of the LXMF router.
struct RouterState {
  StampCostMap outbound_stamp_costs;
  std::vector<Ticket> available_tickets;
  TimestampMap local_deliveries;
  TimestampMap locally_processed;
  // Tickets this system gave its peers; kept apart from the ones it was given.
  std::vector<Ticket> issued_tickets;
};

// File names in the storage directory.
inline constexpr std::string_view kStampCostsFile = "outbound_stamp_costs";
inline constexpr std::string_view kTicketsFile = "available_tickets";
inline constexpr std::string_view kLocalDeliveriesFile = "local_deliveries";
inline constexpr std::string_view kLocallyProcessedFile = "locally_processed";
// Written last, in the encoding of the available tickets; a missing file is an empty list.
inline constexpr std::string_view kIssuedTicketsFile = "issued_tickets";

// A ticket stays loaded this long after it expired.
inline constexpr double kTicketGraceSeconds = 432'000.0;

// The bytes of each file.
base::ByteVec encode_outbound_stamp_costs(const StampCostMap& costs);
base::ByteVec encode_available_tickets(const std::vector<Ticket>& tickets);
base::ByteVec encode_timestamp_map(const TimestampMap& map);

// The readers of each file's bytes; the error carries the reader's text.
std::expected<StampCostMap, base::RecordError> decode_outbound_stamp_costs(base::ByteSpan data);
std::expected<std::vector<Ticket>, base::RecordError> decode_available_tickets(base::ByteSpan data);
std::expected<TimestampMap, base::RecordError> decode_timestamp_map(base::ByteSpan data);

// One hash-map file: nothing when it does not exist.
std::expected<std::optional<TimestampMap>, base::IoError> load_timestamp_map(const std::filesystem::path& path);

// Fills `state` from the five files, then drops used and long-expired tickets and old stamp
// costs. A failing file stops the load: earlier collections are replaced, later ones kept.
std::expected<void, base::IoError> load_router_state(RouterState& state, const std::filesystem::path& dir,
                                                     const base::Clock& clock = base::system_clock());

// Writes one encoded file into `dir` (created if missing) by temporary file and rename.
std::expected<void, base::IoError> save_router_record_map(const std::filesystem::path& dir, std::string_view name,
                                                          base::ByteSpan bytes);

// Writes the five files in order; the first failure stops the save and is returned.
std::expected<void, base::IoError> save_router_state(const RouterState& state, const std::filesystem::path& dir);

}  // namespace lxmf

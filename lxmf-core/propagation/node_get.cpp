/*
 * Serves a client's request for its own stored messages in two stages. serve_get_request runs on
 * the node's index and lists the messages, removes the ones the client confirms, or builds a plan
 * of files with a byte limit. read_get_delivery_plan later needs only that plan, so it can run
 * without the node or its lock. Every lookup compares the entry's destination with the requester,
 * so ids of other recipients' messages are passed over like unknown ones.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <msgpack.hpp>
#include <system_error>
#include <unordered_set>

#include "base/file.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "rns-protocol/resource_adv.hpp"

namespace lxmf {

namespace {

// Every served message costs its size and this much framing; the answer itself this much more.
constexpr uint64_t kPnGetItemOverhead = 16;
constexpr uint64_t kPnGetBaseOverhead = 24;
// The client states its limit in thousands of bytes, so 25 means 25000.
constexpr uint64_t kPnGetLimitUnit = 1000;
// Whatever the client asks for, an answer must fit one resource: the overheads above count
// more than the packed response spends, so a plan within this always can be sent.
constexpr uint64_t kPnGetTransferLimit = rns::protocol::kMaxResourceDataSize;

constexpr base::ByteVec pn_nil() { return {0xC0}; }
constexpr base::ByteVec pn_empty_array() { return {0x90}; }

std::optional<base::Hash32> pn_id_of(const msgpack::object& o) {
  if (o.type != msgpack::type::BIN && o.type != msgpack::type::STR) return std::nullopt;
  const base::ByteSpan bytes = base::string_or_binary_bytes(o);
  if (bytes.size() != 32) return std::nullopt;
  base::Hash32 id{};
  std::ranges::copy(bytes, id.begin());
  return id;
}

// The third element in bytes. The number comes from the peer: a negative or NaN one serves
// nothing, one too large for 64 bits sets no limit, and no float is converted out of range.
std::optional<uint64_t> pn_get_limit(const msgpack::object& o) {
  constexpr double kPnTwoTo64 = 18446744073709551616.0;
  switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER:
      // Tested by division before multiplying, because the product would wrap around and turn a
      // huge limit into a small one.
      if (o.via.u64 > std::numeric_limits<uint64_t>::max() / kPnGetLimitUnit) return std::nullopt;
      return o.via.u64 * kPnGetLimitUnit;
    case msgpack::type::NEGATIVE_INTEGER:
      return 0;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: {
      const double bytes = o.via.f64 * static_cast<double>(kPnGetLimitUnit);
      if (std::isnan(bytes) || bytes <= 0.0) return 0;
      // Converting a double of 2^64 or more to uint64_t is undefined behaviour, so the range is
      // settled before the cast below. Infinity ends up here as well.
      if (bytes >= kPnTwoTo64) return std::nullopt;
      return static_cast<uint64_t>(bytes);
    }
    default:
      return std::nullopt;
  }
}

// The caller must have checked that `haves` is an array, as its union member is read without a
// test. Items that are not 32-byte ids are skipped.
void pn_remove_each(PropagationNode& node, const msgpack::object& haves, const base::Hash16& requester) {
  for (uint32_t i = 0; i < haves.via.array.size; ++i) {
    if (auto id = pn_id_of(haves.via.array.ptr[i])) remove_delivered_message(node, *id, requester);
  }
}

// An entry without a recorded file name gets it rebuilt from its id, receive time and stamp bits,
// so those fields must still match what the file was stored under.
std::filesystem::path pn_entry_path(const std::filesystem::path& dir, const PropagationEntry& entry) {
  if (!entry.file_name.empty()) return dir / entry.file_name;
  return dir / store_file_name(entry.transient_id, entry.received, entry.stamp_bits);
}

base::ByteVec pn_list(const PropagationNode& node, const base::Hash16& requester) {
  std::vector<const PropagationEntry*> entries;
  for (const auto& [id, entry] : node.messages) {
    if (entry.destination_hash == requester) entries.push_back(&entry);
  }
  // Smallest first. The pointers refer into node.messages, so the map must not change until the
  // ids are written.
  std::ranges::sort(entries, {}, [](const PropagationEntry* e) { return e->size; });
  base::RecordWriter writer;
  writer.array(entries.size());
  for (const PropagationEntry* entry : entries) writer.bin(entry->transient_id);
  return writer.take();
}

GetDeliveryPlan pn_plan(const PropagationNode& node, const msgpack::object& wants, const base::Hash16& requester) {
  GetDeliveryPlan plan;
  plan.max_file_size = max_store_file_size(node.config);
  // A plan without files is still a valid answer and is read out as an empty array.
  if (wants.type != msgpack::type::ARRAY || !node.storage_path) return plan;
  // A message is served once however often it is asked for.
  std::unordered_set<base::Hash32, base::ArrayHash> planned;
  for (uint32_t i = 0; i < wants.via.array.size; ++i) {
    auto id = pn_id_of(wants.via.array.ptr[i]);
    // The insert reports whether the id is new, so a repeated id is dropped at its second
    // appearance and the files keep the order of first request.
    if (!id || !planned.insert(*id).second) continue;
    auto it = node.messages.find(*id);
    if (it == node.messages.end() || it->second.destination_hash != requester) continue;
    plan.files.emplace_back(pn_entry_path(*node.storage_path, it->second), it->second.has_trailing_stamp);
  }
  return plan;
}

}  // namespace

GetRequestResult serve_get_request(PropagationNode& node, base::ByteSpan request,
                                   const base::Hash16& requester_destination) {
  auto decoded = base::DecodedValue::parse(request);
  if (!decoded) return pn_nil();
  const msgpack::object& root = decoded->root();
  if (root.type != msgpack::type::ARRAY || root.via.array.size < 2) return pn_nil();
  const msgpack::object& wants = root.via.array.ptr[0];
  const msgpack::object& haves = root.via.array.ptr[1];
  // Without wants, the request is either a listing (both nil) or a pure confirmation, which is
  // answered with an empty array whether or not anything was removed.
  if (wants.type == msgpack::type::NIL) {
    if (haves.type == msgpack::type::NIL) return pn_list(node, requester_destination);
    if (haves.type == msgpack::type::ARRAY) pn_remove_each(node, haves, requester_destination);
    return pn_empty_array();
  }
  // Confirmations are handled before planning, so a message named in both lists is removed and not
  // served.
  if (haves.type == msgpack::type::ARRAY) pn_remove_each(node, haves, requester_destination);
  GetDeliveryPlan plan = pn_plan(node, wants, requester_destination);
  if (root.via.array.size > 2) plan.limit = pn_get_limit(root.via.array.ptr[2]);
  // From here the limit is always set: a missing or unlimited one becomes the transfer bound, and
  // a larger one is cut down to it.
  plan.limit = std::min(plan.limit.value_or(kPnGetTransferLimit), kPnGetTransferLimit);
  return plan;
}

void remove_delivered_message(PropagationNode& node, const base::Hash32& transient_id,
                              const base::Hash16& requester_destination) {
  auto it = node.messages.find(transient_id);
  if (it == node.messages.end() || it->second.destination_hash != requester_destination) return;
  // The removed entry is handed back by value, since its fields are still needed to find the file
  // once the index no longer holds it.
  std::optional<PropagationEntry> entry = remove_propagation_entry(node, transient_id);
  if (!entry || !node.storage_path) return;
  // The error code overload keeps a file that is already gone or cannot be deleted from throwing;
  // the index entry stays removed either way.
  std::error_code ignored;
  std::filesystem::remove(pn_entry_path(*node.storage_path, *entry), ignored);
}

base::ByteVec read_get_delivery_plan(const GetDeliveryPlan& plan) {
  std::vector<base::ByteVec> taken;
  uint64_t total = kPnGetBaseOverhead;
  for (const auto& [path, has_trailing_stamp] : plan.files) {
    auto file = base::read_own_file(path, plan.max_file_size);
    if (!file) continue;
    const uint64_t cost = file->size() + kPnGetItemOverhead;
    // Skips this file but goes on, so a later, smaller one may still fit. With a limit of 1000, a
    // 500-byte file brings the total to 24 + 516 = 540, a second one would reach 1056 and is left
    // out, and a 300-byte one then fits at 856.
    if (plan.limit && total + cost > *plan.limit) continue;
    total += cost;
    // The cost above was counted with the stamp still on, so the total errs on the high side. The
    // size test keeps the subtraction from wrapping on a file shorter than a stamp.
    if (has_trailing_stamp && file->size() >= kPropagationStampSize) file->resize(file->size() - kPropagationStampSize);
    taken.push_back(std::move(*file));
  }
  base::RecordWriter writer;
  // A MessagePack array states its length first, so the messages are gathered before anything is
  // written.
  writer.array(taken.size());
  for (const auto& data : taken) writer.bin(data);
  return writer.take();
}

}  // namespace lxmf

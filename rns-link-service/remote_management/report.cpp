/*
 * Turns rows from the transport into the MessagePack bytes of the remote management answers.
 * Status takes two steps: build_status_report converts the rows and sums the traffic, then
 * encode_status_answer writes the result; path and rate rows are written straight from the
 * transport's entries. A map or array header holds its count and goes out before the contents, so
 * each count must equal what follows or the reader loses its place. The encoders run inside
 * rmr_encode, which turns a failed allocation into an empty result.
 */
#include "rns-link-service/remote_management/report.hpp"

#include <limits>
#include <new>
#include <utility>

#include "base/msgpack/writer.hpp"

namespace rns::link_service {

namespace {

// The number of keys rmr_write_interface writes unconditionally, from "name" to "txs". Adding or
// removing one there means changing this number too.
constexpr size_t kRmrInterfaceBaseKeys = 19;

// Compares b with the room left, max - a, which cannot wrap, instead of testing a sum that could.
// With a = 300 and b = 2^64 - 1 the room is 2^64 - 301, so the result is the maximum.
uint64_t rmr_saturating_add(uint64_t a, uint64_t b) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return b > max - a ? max : a + b;
}

// Moves the name out of `row`, so the caller must not rely on row.name afterwards.
InterfaceReport rmr_interface_report(transport::InterfaceStatRpcEntry& row) {
  InterfaceReport r;
  r.name = std::move(row.name);
  r.rxb = row.rx_bytes;
  r.txb = row.tx_bytes;
  r.incoming_announce_frequency = row.incoming_announce_frequency;
  r.outgoing_announce_frequency = row.outgoing_announce_frequency;
  r.incoming_pr_frequency = row.incoming_pr_frequency;
  r.outgoing_pr_frequency = row.outgoing_pr_frequency;
  r.held_announces = row.held_announces;
  r.burst_active = row.burst_active;
  r.burst_activated = row.burst_activated;
  r.pr_burst_active = row.pr_burst_active;
  r.pr_burst_activated = row.pr_burst_activated;
  r.status = row.online;
  r.mode = interface_mode_number(row.mode);
  r.bitrate = row.bitrate;
  r.rxs = row.rx_rate;
  r.txs = row.tx_rate;
  r.announce_queue = row.announce_queue;
  r.clients = row.clients;
  r.ifac_size = row.ifac_size;
  return r;
}

void rmr_write_interface(base::RecordWriter& w, const InterfaceReport& r) {
  // These conditions must match the three ifs at the end. The optionals count when present, even
  // at 0, while ifac_size counts when it is not 0: a queue of 0, no clients and an ifac_size of 8
  // give 19 + 1 + 0 + 1 = 21.
  const size_t keys = kRmrInterfaceBaseKeys + (r.announce_queue ? 1 : 0) + (r.clients ? 1 : 0) + (r.ifac_size ? 1 : 0);
  w.map(keys);
  w.text("name").text(r.name);
  w.text("short_name").text(r.name);
  w.text("type").text("Interface");
  w.text("rxb").u64(r.rxb);
  w.text("txb").u64(r.txb);
  w.text("incoming_announce_frequency").f64(r.incoming_announce_frequency);
  w.text("outgoing_announce_frequency").f64(r.outgoing_announce_frequency);
  w.text("incoming_pr_frequency").f64(r.incoming_pr_frequency);
  w.text("outgoing_pr_frequency").f64(r.outgoing_pr_frequency);
  w.text("held_announces").u64(r.held_announces);
  w.text("burst_active").boolean(r.burst_active);
  w.text("burst_activated").f64(r.burst_activated);
  w.text("pr_burst_active").boolean(r.pr_burst_active);
  w.text("pr_burst_activated").f64(r.pr_burst_activated);
  w.text("status").boolean(r.status);
  w.text("mode").u64(r.mode);
  w.text("bitrate").u64(r.bitrate);
  w.text("rxs").u64(r.rxs);
  w.text("txs").u64(r.txs);
  if (r.announce_queue) w.text("announce_queue").u64(*r.announce_queue);
  if (r.clients) w.text("clients").u64(*r.clients);
  if (r.ifac_size) w.text("ifac_size").u64(r.ifac_size);
}

void rmr_write_report(base::RecordWriter& w, const StatusReport& report) {
  w.map(5);
  w.text("interfaces").array(report.interfaces.size());
  for (const auto& r : report.interfaces) rmr_write_interface(w, r);
  w.text("rxb").u64(report.rxb);
  w.text("txb").u64(report.txb);
  w.text("rxs").u64(report.rxs);
  w.text("txs").u64(report.txs);
}

void rmr_write_path_row(base::RecordWriter& w, const transport::PathTableRpcEntry& row) {
  w.map(6);
  w.text("hash").bin(row.hash);
  w.text("timestamp").f64(row.timestamp);
  w.text("via");
  // An absent `via` is written as nil and not left out, so the map has six keys in either case.
  if (row.via) {
    w.bin(*row.via);
  } else {
    w.nil();
  }
  w.text("hops").u64(row.hops);
  w.text("expires").f64(row.expires);
  w.text("interface").text(row.interface);
}

// Runs `write` into a fresh writer; nothing when memory runs out.
template <typename Write>
std::optional<base::ByteVec> rmr_encode(Write write) {
  // Exceptions other than bad_alloc pass through. The half-filled writer is destroyed on the way
  // out, so no partial answer is returned.
  try {
    base::RecordWriter w;
    write(w);
    return w.take();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

// The comparison is exact and case-sensitive: "Access" and "AccessPoint" both give 3, but
// "accesspoint" falls through to 1.
uint64_t interface_mode_number(std::string_view mode) {
  if (mode == "PointToPoint") return 2;
  if (mode == "AccessPoint" || mode == "Access") return 3;
  if (mode == "Roaming") return 4;
  if (mode == "Boundary") return 5;
  if (mode == "Gateway") return 6;
  return 1;
}

StatusReport build_status_report(std::vector<transport::InterfaceStatRpcEntry> rows) {
  StatusReport report;
  report.interfaces.reserve(rows.size());
  // Not const, because rmr_interface_report takes the name from the row.
  for (auto& row : rows) {
    report.rxb = rmr_saturating_add(report.rxb, row.rx_bytes);
    report.txb = rmr_saturating_add(report.txb, row.tx_bytes);
    report.rxs = rmr_saturating_add(report.rxs, row.rx_rate);
    report.txs = rmr_saturating_add(report.txs, row.tx_rate);
    report.interfaces.push_back(rmr_interface_report(row));
  }
  return report;
}

std::optional<base::ByteVec> encode_status_answer(const StatusReport& report, std::optional<uint64_t> link_count) {
  return rmr_encode([&](base::RecordWriter& w) {
    // Presence decides, not the value: a link count of 0 still makes an array of two.
    w.array(link_count ? 2 : 1);
    rmr_write_report(w, report);
    if (link_count) w.u64(*link_count);
  });
}

std::optional<base::ByteVec> encode_path_rows(const std::vector<transport::PathTableRpcEntry>& rows) {
  return rmr_encode([&](base::RecordWriter& w) {
    w.array(rows.size());
    for (const auto& row : rows) rmr_write_path_row(w, row);
  });
}

std::optional<base::ByteVec> encode_rate_rows(const std::vector<transport::RateTableRpcEntry>& rows) {
  return rmr_encode([&](base::RecordWriter& w) {
    w.array(rows.size());
    for (const auto& row : rows) {
      w.map(2);
      w.text("hash").bin(row.hash);
      w.text("rate").f64(row.rate);
    }
  });
}

}  // namespace rns::link_service

// Answers: encoding on the server in the reference tools' shapes, decoding on the client in
// those shapes and in this system's own field names.

#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/msgpack/writer.hpp"
#include "rns-runtime/rpc/dialect.hpp"
#include "rns-runtime/rpc/dialect_ops.hpp"

namespace rns::runtime {

namespace {

// ---- Encoding ----

int64_t rpc_mode_code(std::string_view mode) {
  if (mode == "PointToPoint") return 2;
  if (mode == "Access" || mode == "AccessPoint") return 3;
  if (mode == "Roaming") return 4;
  if (mode == "Boundary") return 5;
  if (mode == "Gateway") return 6;
  if (mode == "Internal") return 7;
  return 1;
}

void rpc_optional_count(base::RecordWriter& out, const std::optional<uint64_t>& value) {
  value ? out.integer(*value) : out.nil();
}

void rpc_write_interface(base::RecordWriter& out, const transport::InterfaceStatRpcEntry& row) {
  out.map(25);
  out.text("id"), out.integer(row.id);
  out.text("name"), out.text(row.name);
  out.text("short_name"), out.text(row.name);
  out.text("type"), out.text(row.role);
  out.text("rxb"), out.integer(row.rx_bytes);
  out.text("txb"), out.integer(row.tx_bytes);
  out.text("rxs"), out.integer(row.rx_rate);
  out.text("txs"), out.integer(row.tx_rate);
  out.text("status"), out.boolean(row.online);
  out.text("mode"), out.integer(rpc_mode_code(row.mode));
  out.text("bitrate"), out.integer(row.bitrate);
  out.text("mtu"), out.integer(row.mtu);
  out.text("ifac_size"), out.integer(row.ifac_size);
  out.text("announce_queue"), rpc_optional_count(out, row.announce_queue);
  out.text("held_announces"), out.integer(row.held_announces);
  out.text("incoming_announce_frequency"), out.f64(row.incoming_announce_frequency);
  out.text("outgoing_announce_frequency"), out.f64(row.outgoing_announce_frequency);
  out.text("incoming_pr_frequency"), out.f64(row.incoming_pr_frequency);
  out.text("outgoing_pr_frequency"), out.f64(row.outgoing_pr_frequency);
  out.text("burst_active"), out.boolean(row.burst_active);
  out.text("burst_activated"), out.f64(row.burst_activated);
  out.text("pr_burst_active"), out.boolean(row.pr_burst_active);
  out.text("pr_burst_activated"), out.f64(row.pr_burst_activated);
  out.text("clients"), rpc_optional_count(out, row.clients);
  out.text("tx_drops"), out.integer(row.tx_drops);
}

void rpc_write_stats(base::RecordWriter& out, const std::vector<transport::InterfaceStatRpcEntry>& rows) {
  RpcInt rxb = 0, txb = 0, rxs = 0, txs = 0;
  for (const auto& row : rows) rxb += row.rx_bytes, txb += row.tx_bytes, rxs += row.rx_rate, txs += row.tx_rate;
  out.map(6);
  out.text("interfaces");
  out.array(rows.size());
  for (const auto& row : rows) rpc_write_interface(out, row);
  out.text("rxb"), out.integer(rxb);
  out.text("txb"), out.integer(txb);
  out.text("rxs"), out.integer(rxs);
  out.text("txs"), out.integer(txs);
  out.text("rss"), out.nil();
}

void rpc_write_path_rows(base::RecordWriter& out, const std::vector<DictPathRow>& rows) {
  out.array(rows.size());
  for (const auto& row : rows) {
    out.map(6);
    out.text("hash"), out.bin(row.hash);
    out.text("timestamp"), out.f64(row.timestamp);
    out.text("via"), rpc_bin_or_nil(out, row.via);
    out.text("hops"), out.integer(row.hops);
    out.text("expires"), out.f64(row.expires);
    out.text("interface"), out.text(row.interface);
  }
}

void rpc_write_rate_rows(base::RecordWriter& out, const std::vector<DictRateRow>& rows) {
  out.array(rows.size());
  for (const auto& row : rows) {
    out.map(6);
    out.text("hash"), out.bin(row.hash);
    out.text("rate"), out.f64(row.rate);
    out.text("last"), out.f64(row.last);
    out.text("rate_violations"), out.integer(row.rate_violations);
    out.text("blocked_until"), out.f64(row.blocked_until);
    out.text("timestamps"), out.array(row.timestamps.size());
    for (double t : row.timestamps) out.f64(t);
  }
}

void rpc_write_blackholes(base::RecordWriter& out, const std::vector<DictBlackholeRow>& rows) {
  out.map(rows.size());
  for (const auto& row : rows) {
    out.bin(row.identity);
    out.map(3);
    out.text("source"), out.bin(row.source ? *row.source : row.identity);
    out.text("until"), rpc_f64_or_nil(out, row.until);
    out.text("reason"), rpc_text_or_nil(out, row.reason);
  }
}

struct RpcAnswerWriter {
  base::RecordWriter& out;
  void operator()(const dict_answer::PathRows& a) const { rpc_write_path_rows(out, a.rows); }
  void operator()(const dict_answer::InterfaceStats& a) const { rpc_write_stats(out, a.rows); }
  void operator()(const dict_answer::RateRows& a) const { rpc_write_rate_rows(out, a.rows); }
  void operator()(const dict_answer::OptionalText& a) const { rpc_text_or_nil(out, a.value); }
  void operator()(const dict_answer::OptionalHash& a) const { rpc_bin_or_nil(out, a.value); }
  void operator()(const dict_answer::OptionalFloat& a) const { rpc_f64_or_nil(out, a.value); }
  void operator()(const dict_answer::Integer& a) const { out.integer(a.value); }
  void operator()(const dict_answer::Flag& a) const { out.boolean(a.value); }
  void operator()(const dict_answer::Blackholes& a) const { rpc_write_blackholes(out, a.rows); }
  void operator()(const dict_answer::Done&) const { out.boolean(true); }
  void operator()(const dict_answer::Error& a) const {
    out.map(1);
    out.text("error"), out.text(a.text);
  }
};

}  // namespace

std::expected<base::ByteVec, RpcError> encode_dict_answer(const RpcDictAnswer& answer) {
  base::RecordWriter out;
  std::visit(RpcAnswerWriter{out}, answer);
  return finish_rpc_payload(std::move(out));
}

}  // namespace rns::runtime

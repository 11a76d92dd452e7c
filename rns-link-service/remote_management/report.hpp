#pragma once
// The answers of remote management in their wire form: the "/status" report built from the
// transport's interface statistics, and the "/path" table and rate rows. Key names, their
// order and the value kinds are what remote management clients read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::link_service {

struct InterfaceReport {
  std::string name;
  uint64_t rxb = 0;
  uint64_t txb = 0;
  double incoming_announce_frequency = 0.0;
  double outgoing_announce_frequency = 0.0;
  double incoming_pr_frequency = 0.0;
  double outgoing_pr_frequency = 0.0;
  uint64_t held_announces = 0;
  bool burst_active = false;
  double burst_activated = 0.0;
  bool pr_burst_active = false;
  double pr_burst_activated = 0.0;
  bool status = false;
  uint64_t mode = 1;
  uint64_t bitrate = 0;
  uint64_t rxs = 0;
  uint64_t txs = 0;
  std::optional<uint64_t> announce_queue;
  std::optional<uint64_t> clients;
  uint64_t ifac_size = 0;  // written only when not 0
};

struct StatusReport {
  std::vector<InterfaceReport> interfaces;
  uint64_t rxb = 0;
  uint64_t txb = 0;
  uint64_t rxs = 0;
  uint64_t txs = 0;
};

// The mode number of an interface mode's name; 1 for "Full" and any unknown text.
uint64_t interface_mode_number(std::string_view mode);

// One report per row, in order, and the traffic totals (saturating at 2^64 - 1).
StatusReport build_status_report(std::vector<transport::InterfaceStatRpcEntry> rows);

// [report] or [report, link count]; nothing only when memory for it cannot be had.
std::optional<base::ByteVec> encode_status_answer(const StatusReport& report, std::optional<uint64_t> link_count);

// The "/path" "table" answer: one map of six keys per entry.
std::optional<base::ByteVec> encode_path_rows(const std::vector<transport::PathTableRpcEntry>& rows);

// The "/path" "rates" answer: one map of "hash" and "rate" per entry.
std::optional<base::ByteVec> encode_rate_rows(const std::vector<transport::RateTableRpcEntry>& rows);

}  // namespace rns::link_service

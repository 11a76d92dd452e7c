#pragma once
// Per-interface overrides of the transport's announce limits, which the instance settings
// fill in where an interface leaves them unset.

#include <cstdint>
#include <optional>

namespace rns::runtime {

// Instance-wide or per-interface ingress- and egress-control values; absent keeps the
// controller's own default.
struct IngressOverrides {
  std::optional<double> ic_burst_freq_new;
  std::optional<double> ic_burst_freq;
  std::optional<double> ic_pr_burst_freq_new;
  std::optional<double> ic_pr_burst_freq;
  std::optional<double> ic_new_time;
  std::optional<double> ic_burst_hold;
  std::optional<double> ic_burst_penalty;
  std::optional<uint64_t> ic_max_held_announces;
  std::optional<double> ic_held_release_interval;
  std::optional<double> ec_pr_freq;
  std::optional<bool> ingress_control;  // no key sets it in the `reticulum` section
  std::optional<bool> egress_control;

  friend bool operator==(const IngressOverrides&, const IngressOverrides&) = default;
};

// An interface's announce-rate settings; unset fields take the instance's defaults.
struct AnnounceRateSettings {
  std::optional<uint64_t> target;
  std::optional<uint64_t> penalty;
  std::optional<uint32_t> grace;

  friend bool operator==(const AnnounceRateSettings&, const AnnounceRateSettings&) = default;
};

}  // namespace rns::runtime

/*
 * Turns a tick's steps and progress records into row writes, interface events and tracking
 * entries. Steps are first filtered for repeats, then stored in one blocking job, and only those
 * whose write went through are reported, one after another. Progress records skip the database and
 * go straight to the emitter. The tracking maps are shared with code outside the tick, so each is
 * used here under its own mutex, and no lock is held across a `co_await`.
 */
#include "corvanta-runtime/tick/steps.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/games/delivery_state.hpp"
#include "corvanta-runtime/inbound/handler.hpp"
#include "corvanta-runtime/inbound/links.hpp"
#include "corvanta-runtime/inbound/text.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/outbox.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/persist.hpp"

namespace corvanta::runtime {
namespace {

// A step whose write returned without throwing. `method` is the one read back from the row, not
// the one the step brought along.
struct PersistedStep {
  std::string msg_id;
  std::string state;
  std::optional<std::string> method;
  // The row was already delivered (or otherwise final) when "sent" was written: its proof came
  // back before the step was stored.
  bool already_final = false;
};

// What the blocking job finds out about one step. It holds neither id nor state: those stay in the
// step list, which the job only reads.
struct StepWrite {
  std::optional<std::string> method;
  bool already_final = false;
  bool cancelled = false;
};

// "sent" starts the wait for a proof and "failed" ends it. Other steps, "delivered" among them,
// leave the entry as it is.
void track_sent_state(RuntimeState& state, const PersistedStep& step) {
  if (step.state != "failed" && step.state != "sent") return;
  // A proof that overtook its "sent" step has ended the wait already; waiting again would
  // time a delivered message out.
  if (step.state == "sent" && step.already_final) return;
  std::lock_guard lock(state.sent_awaiting_proof.mutex);
  if (step.state == "failed") {
    state.sent_awaiting_proof.value.erase(step.msg_id);
  } else {
    // Overwrites an earlier time, so a repeated "sent" starts the wait from zero.
    state.sent_awaiting_proof.value[step.msg_id] = state.clock->now_timestamp();
  }
}

// Takes both arguments by value, so the coroutine owns them while it is suspended in the game
// report. A message found cancelled gets none of the effects: no event, no network line, no proof
// wait, no game step.
asio::awaitable<void> report_state_change(std::shared_ptr<RuntimeState> state, PersistedStep step) {
  // Built before the cancel lock is taken, because `client_msg_id_of` locks another mutex and the
  // two should not nest.
  auto payload = nlohmann::json{{"step", step.state},
                                {"msg_id", step.msg_id},
                                {"client_msg_id", text_or_null(client_msg_id_of(*state, step.msg_id))},
                                {"method", text_or_null(step.method)}};
  {
    // Checked and sent under the lock the cancel reports under, so that no step follows it.
    std::lock_guard lock(state->cancelled_sends.mutex);
    if (state->cancelled_sends.value.contains(step.msg_id)) co_return;
    state->emitter->emit("lxmf_step", std::move(payload));
  }
  if (state->network_log_enabled.load()) {
    const bool failed = step.state == "failed";
    emit_network_event(*state, failed ? "error" : "message", "Message " + step.state, step.msg_id,
                       failed ? "essential" : "standard");
  }
  track_sent_state(*state, step);
  // Moves the strings out of `step`, so this has to stay its last use.
  auto game = report_game_delivery_step(state, std::move(step.msg_id), std::move(step.state));
  co_await std::move(game);
}

// Judges the text of a step, not the row. "cancelled" is not among them, although the row check in
// `outbound_row_terminal` counts it.
bool is_final_step(std::string_view step) {
  return step == "delivered" || step == "propagated" || step == "failed" || step == "rejected";
}

// The steps that change something: one that repeats the message's last reported step is
// dropped, but for "sent", which starts the proof wait again. A step is compared with the one
// reported before it, in this pass or an earlier one.
StepRecords changed_steps(RuntimeState& state, StepRecords steps) {
  // The last step accepted for each message in this batch. `reported_steps` does not know these
  // yet, as it is updated only after the writes. With "sending_via_link" reported earlier, a batch
  // of "link_establishing" and "sending_via_link" keeps both, since the second is compared with
  // the first.
  std::unordered_map<std::string, std::string> pass;
  StepRecords out;
  out.reserve(steps.size());
  std::lock_guard lock(state.reported_steps.mutex);
  for (auto& step : steps) {
    if (!is_final_step(step.step) && step.step != "sent") {
      auto in_pass = pass.find(step.message_id);
      const std::string* last = nullptr;
      if (in_pass != pass.end()) {
        last = &in_pass->second;
      } else if (auto reported = state.reported_steps.value.find(step.message_id);
                 reported != state.reported_steps.value.end()) {
        last = &reported->second;
      }
      if (last && *last == step.step) continue;
    }
    // Final steps are noted as well, so a step that follows one in the same batch is compared with
    // it and not with an older report.
    pass[step.message_id] = step.step;
    out.push_back(std::move(step));
  }
  return out;
}

// Gets only steps that were stored and not cancelled. One whose write failed leaves no trace, so
// the same step counts as a change when it comes again. A final step removes the entry, which
// keeps finished messages from piling up in the map.
void note_reported_steps(RuntimeState& state, const std::vector<PersistedStep>& kept) {
  std::lock_guard lock(state.reported_steps.mutex);
  for (const auto& step : kept) {
    if (is_final_step(step.state)) {
      state.reported_steps.value.erase(step.msg_id);
    } else {
      state.reported_steps.value.insert_or_assign(step.msg_id, step.state);
    }
  }
}

}  // namespace

void forget_reported_step(RuntimeState& state, const std::string& msg_id) {
  std::lock_guard lock(state.reported_steps.mutex);
  state.reported_steps.value.erase(msg_id);
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

// Adding the id and sending the event share one lock with the check in `report_state_change`: a
// tick step either goes out before the cancel or not at all. The reported step is forgotten
// beforehand, under its own lock, so the two are never held together.
void report_cancelled_step(RuntimeState& state, const std::string& msg_id, const nlohmann::json& payload) {
  forget_reported_step(state, msg_id);
  std::lock_guard lock(state.cancelled_sends.mutex);
  state.cancelled_sends.value.add(msg_id);
  state.emitter->emit("lxmf_step", payload);
}

std::optional<std::string> client_msg_id_of(RuntimeState& state, const std::string& msg_id) {
  std::lock_guard lock(state.client_msg_ids.mutex);
  auto it = state.client_msg_ids.value.find(msg_id);
  if (it == state.client_msg_ids.value.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> apply_state_changes(std::shared_ptr<RuntimeState> state, StepRecords steps) {
  auto apply = apply_state_changes(std::move(state), std::move(steps), persist_delivery_step);
  co_await std::move(apply);
}

asio::awaitable<void> apply_state_changes(std::shared_ptr<RuntimeState> state, StepRecords steps,
                                          PersistStepFn persist) {
  steps = changed_steps(*state, std::move(steps));
  if (steps.empty()) co_return;
  auto ids = co_await active_identity_hashes_async(state);
  // Without an active identity this stays empty, and the job then leaves the outbox alone.
  const std::string identity = ids ? ids->identity_hash : std::string();
  // Every step of the pass in one hand-off to the pool, which costs more than a step's
  // statements; a step that fails is skipped alone, as before.
  auto work = [pool = state->db, persist, identity, &steps, outbox = outbox_dir_of(state->app_dir, identity)] {
    std::vector<std::expected<StepWrite, std::string>> writes;
    writes.reserve(steps.size());
    for (const auto& step : steps) {
      try {
        StepWrite write{.method = persist(*pool, step.message_id, identity, step.step,
                                          delivery_method_for_step(step.step))};
        // "sent" is not a terminal state, so a row that is terminal right after this write was so
        // before it.
        if (step.step == "sent") write.already_final = outbound_row_terminal(*pool, step.message_id, identity);
        // Read after the write, so it catches a cancel up to this point. A later one is caught
        // through `cancelled_sends` when the step is reported.
        write.cancelled = outbound_row_cancelled(*pool, step.message_id, identity);
        // Its row has ended: nothing is sent again after a restart.
        if (is_final_step(step.step) && !identity.empty()) drop_from_outbox(outbox, step.message_id);
        writes.emplace_back(std::move(write));
      } catch (const std::exception& e) {
        // A failure takes an entry too. Leaving it out would shift the results that follow, which
        // are matched to the steps by index.
        writes.emplace_back(std::unexpect, e.what());
      } catch (...) {
        writes.emplace_back(std::unexpect, "unknown exception");
      }
    }
    return writes;
  };
  auto stored = co_await db::run_db_task(state->blocking, std::move(work));
  // Here the job as a whole failed, so no step is reported or noted, and each can pass the filter
  // again.
  if (!stored) {
    BASE_LOG(error, kRuntimeLogTarget, "lxmf_tick: persist failed; skipping emit", {"steps", steps.size()},
             {"error", stored.error()});
    co_return;
  }
  std::vector<PersistedStep> kept;
  kept.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    auto& step = steps[i];
    auto& write = (*stored)[i];
    if (!write) {
      BASE_LOG(error, kRuntimeLogTarget, "lxmf_tick: persist failed; skipping emit", {"msg_id", step.message_id},
               {"new_state", step.step}, {"error", write.error()});
      continue;
    }
    // A step the tick took just before the user cancelled would show the cancelled message
    // under way again.
    if (write->cancelled) continue;
    // The strings are moved out of the list here; the log line above needs them before that.
    kept.push_back({std::move(step.message_id), std::move(step.step), std::move(write->method), write->already_final});
  }
  // Noted before the first report, which may suspend. A cancel that comes during a report removes
  // its message's entry, and noting afterwards would put it back.
  note_reported_steps(*state, kept);
  for (auto& step : kept) {
    auto report = report_state_change(state, std::move(step));
    co_await std::move(report);
  }
}

std::optional<std::string> progress_percentage(double progress) {
  // Has to come first: clamping does not remove a NaN, and converting one to int is undefined.
  if (!std::isfinite(progress)) return std::nullopt;
  // std::round takes halves away from zero.
  const double percent = std::clamp(std::round(progress * 100.0), 1.0, 99.0);
  return std::to_string(static_cast<int>(percent)) + "%";
}

// The views point at string literals, so they stay valid after the return.
std::optional<std::string_view> progress_network_message(std::string_view stage) {
  if (stage == "link_establishing") return "Direct link establishing";
  if (stage == "resource_link_ready") return "Resource link ready";
  if (stage == "resource_advertised") return "Resource transfer advertised";
  if (stage == "resource_transferring") return "Resource transfer sending chunks";
  if (stage == "resource_waiting_for_proof") return "Resource transfer waiting for proof";
  return std::nullopt;
}

// A non-finite progress drops the percentage together with its separator, so the text then begins
// with the message id.
std::string progress_network_detail(const DeliveryProgressRecord& record) {
  std::string detail;
  if (auto percent = progress_percentage(record.progress)) detail = *percent + " - ";
  detail += utf8_prefix(record.message_id, 8);
  detail += " - link " + utf8_prefix(record.link_id, 8);
  return detail;
}

nlohmann::json delivery_progress_payload(const DeliveryProgressRecord& record,
                                         const std::optional<std::string>& client_msg_id) {
  // A non-finite progress becomes null here, as JSON has no number for it.
  return nlohmann::json{{"step", record.stage},
                        {"msg_id", record.message_id},
                        {"client_msg_id", text_or_null(client_msg_id)},
                        {"method", record.method},
                        {"progress", std::isfinite(record.progress) ? nlohmann::json(record.progress) : nlohmann::json()},
                        {"link_id", record.link_id},
                        {"dest_hash", record.destination},
                        {"attempts", record.attempts},
                        {"representation", record.representation},
                        {"queued_deliveries", record.queued},
                        {"in_flight_deliveries", record.in_flight},
                        {"reason", text_or_null(record.detail)}};
}

void report_delivery_progress(RuntimeState& state, const std::vector<DeliveryProgressRecord>& records) {
  for (const auto& record : records) {
    state.emitter->emit("lxmf_delivery_progress",
                        delivery_progress_payload(record, client_msg_id_of(state, record.message_id)));
    // The event has gone out by now; the switch governs only the network log line.
    if (!state.network_log_enabled.load()) continue;
    if (auto message = progress_network_message(record.stage)) {
      emit_network_event(state, "message", *message, progress_network_detail(record), "detailed");
    }
  }
}

asio::awaitable<void> dispatch_downloaded(std::shared_ptr<RuntimeState> state, std::vector<base::ByteVec> messages) {
  for (auto& bytes : messages) {
    auto dispatch = dispatch_inbound_lxmf(std::move(bytes), InboundPropagated{}, state);
    co_await std::move(dispatch);
  }
}

}  // namespace corvanta::runtime

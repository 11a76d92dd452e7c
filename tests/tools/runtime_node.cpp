// One messenger runtime in a process of its own, for tests that need two runtimes apart:
//
//   tool_runtime_node --data-dir DIR --config DIR [--announce-burst N] [--marker-audio MS]
//                     [--alsa-audio PCM]
//
// Starts the runtime for the data directory's active identity (the Reticulum configuration
// from --config), prints every event as one JSON line {"event": ..., "payload": ..., "mono_us": ...}
// on standard output, and reads one command per line on standard input:
//   quit                       stops the runtime and exits
//   send DEST_HEX TEXT         queues TEXT for the destination, Direct, as the send commands
//                              queue a message (the tick task woken at once), and prints
//                              {"command": "send", "id": ..., "mono_us": ...} ("id" null when
//                              nothing was queued)
//   game DEST APP SESSION COMMAND JSON
//                              one game action as the game commands send it: the game's
//                              session snapshot, the action dispatched into an envelope, the
//                              game fields queued for DEST (Direct), the session row written,
//                              or the snapshot put back when nothing was queued; prints
//                              {"command": "game", "id": ..., "text": ..., "session": ...}
//                              ("id" null when nothing was queued, "session" the game's view,
//                              "payload" the queued LXMF payload in hexadecimal)
//   call IDENTITY_HEX [PROFILE]
//                              calls the identity as the voice call command does (the voice
//                              service started first when it does not run), on the LXST
//                              profile id PROFILE (decimal; QualityHigh when left out); prints
//                              {"command": "call", "ok": ..., "error": ...}
//   answer, hangup             answers or hangs up the call; prints {"command": ..., "ok": ...}
//   command NAME JSON          the voice, TCP interface or path command NAME called as the page
//                              calls it, with JSON as its argument text ("{}" when left out);
//                              prints {"command": NAME, "resolved": ..., "answer": ...}
//   background                 marks the interface as in the background, so that a ringing
//                              call is notified
//   forget-announces           empties the transport's recent announces, so that a caller
//                              heard before counts as unheard; prints
//                              {"command": "forget-announces", "ok": ...}
//   forge DEST APP SESSION COMMAND JSON
//                              the same envelope built from JSON as the payload without asking
//                              the game (a peer that does not check its own moves); prints
//                              {"command": "forge", "id": ...}
// Desktop notifications are printed as {"notification": {"title", "body", "tag", "id", "kind"}}.
// Calls run without sound devices, on the recording audio port; with --marker-audio they run on
// paced 48 kHz devices whose microphone plays a 40 ms 1 kHz tone every MS milliseconds, each
// printed as it enters the capture callback, {"audio_marker": "captured", "at_us": ...}, and whose
// speaker prints {"audio_marker": "played", "at_us": ...} where a tone starts after 200 ms of
// quiet ("at_us" the monotonic instant in microseconds). With --alsa-audio they run on the ALSA
// device PCM, as the application's calls do.
// "mono_us" is the monotonic clock in microseconds when the line was printed, so that tests
// and benchmarks can time what they see; the lines are printed in its order.
// SIGTERM, SIGINT and the end of standard input stop it as "quit" does.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/memory/allocator.hpp"
#include "base/runtime.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/send_sequence.hpp"
#include "corvanta-commands/commands/network/paths.hpp"
#include "corvanta-commands/commands/interfaces/tcp_connections.hpp"
#include "corvanta-commands/commands/voice/voice.hpp"
#include "corvanta-db/schema/migrations.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/events.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-runtime/lxmf/game_send.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/audio/alsa_device.hpp"
#include "corvanta-runtime/voice/audio/native_audio.hpp"
#include "corvanta-runtime/voice/audio/paced_device.hpp"
#include "corvanta-runtime/voice/call_gate.hpp"
#include "corvanta-runtime/voice/recording_audio_port.hpp"
#include "corvanta-runtime/voice/service.hpp"
#include "lxst-core/profile.hpp"
#include "lxst-telephony/service/commands.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/runtime.hpp"
#include "kibu/apps/chess/chess.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/router.hpp"
#include "kibu/envelope/json.hpp"
#include "kibu/random.hpp"
#include "kibu/router/router.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: tool_runtime_node --data-dir DIR --config DIR [--announce-burst N] [--marker-audio MS] [--alsa-audio PCM]\n";

// Every event as one line; the lines of concurrent emitters never interleave.
class PrintingEmitter final : public corvanta::runtime::EventEmitter {
 public:
  void emit(std::string_view event, nlohmann::json payload) override {
    print(nlohmann::json{{"event", std::string(event)}, {"payload", std::move(payload)}});
  }
  // Stamped under the lock, so the stamps rise line by line.
  void print(nlohmann::json line) {
    std::lock_guard lock(mutex_);
    const auto since_boot = base::system_clock().now_mono().time_since_epoch();
    line["mono_us"] = std::chrono::duration_cast<std::chrono::microseconds>(since_boot).count();
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class PrintingNotifier final : public corvanta::runtime::DesktopNotifier {
 public:
  explicit PrintingNotifier(std::shared_ptr<PrintingEmitter> printer) : printer_(std::move(printer)) {}
  void show(const corvanta::runtime::DesktopNotification& n) override {
    printer_->print(nlohmann::json{
        {"notification", {{"title", n.title}, {"body", n.body}, {"tag", n.tag}, {"id", n.id}, {"kind", n.kind}}}});
  }

 private:
  std::shared_ptr<PrintingEmitter> printer_;
};

// One voice line: "call HASH", "answer" or "hangup", run on the runtime to its end.
nlohmann::json voice_line(base::Runtime& runtime, std::shared_ptr<corvanta::runtime::RuntimeState> state,
                          const std::string& line) {
  namespace voice = corvanta::runtime::voice;
  namespace tel = lxst::telephony;
  const std::string command = line.substr(0, line.find(' '));
  std::promise<std::expected<void, std::string>> done;
  runtime.spawn(
      [&done, state, line, command]() -> asio::awaitable<void> {
        std::expected<void, std::string> outcome;
        if (command == "hangup") {
          auto hung = co_await voice::hangup_active_call(state);
          if (!hung) outcome = std::unexpected(hung.error());
          done.set_value(std::move(outcome));
          co_return;
        }
        tel::TelephonyCommand request = tel::command::Answer{};
        if (command == "call") {
          const std::string rest = line.size() > 5 ? line.substr(5) : "";
          const size_t space = rest.find(' ');
          const auto bytes = base::from_hex(rest.substr(0, space));
          if (!bytes || bytes->size() != 16) {
            done.set_value(std::unexpected(std::string("Invalid identity hash")));
            co_return;
          }
          uint32_t profile = static_cast<uint32_t>(lxst::LxstProfile::QualityHigh);
          if (space != std::string::npos) {
            const auto chosen = lxst::profile_from_id(static_cast<uint32_t>(std::atoi(rest.c_str() + space + 1)));
            if (!chosen) {
              done.set_value(std::unexpected(std::string("Invalid profile")));
              co_return;
            }
            profile = static_cast<uint32_t>(*chosen);
          }
          base::Hash16 callee{};
          std::copy(bytes->begin(), bytes->end(), callee.begin());
          request = tel::command::Call{std::chrono::seconds(15), callee, profile};
        }
        outcome = co_await voice::ensure_voice_service(state);
        if (outcome) outcome = co_await voice::send_voice_command(state, std::move(request));
        done.set_value(std::move(outcome));
      },
      "voice line");
  const auto outcome = done.get_future().get();
  nlohmann::json printed{{"command", command}, {"ok", outcome.has_value()}};
  if (!outcome) printed["error"] = outcome.error();
  return printed;
}

// One command line: the voice, TCP interface or path command by name on the runtime, to its answer.
nlohmann::json command_line(base::Runtime& runtime, std::shared_ptr<corvanta::runtime::RuntimeState> state,
                            const std::string& rest) {
  namespace commands = corvanta::commands;
  const auto space = rest.find(' ');
  const std::string name = rest.substr(0, space);
  const std::string args = space == std::string::npos ? std::string("{}") : rest.substr(space + 1);
  std::optional<commands::CommandWrapper> found;
  std::vector<commands::CommandWrapper> known = commands::voice_commands();
  for (auto& wrapper : commands::interface_commands()) known.push_back(std::move(wrapper));
  for (auto& wrapper : commands::network_path_commands()) known.push_back(std::move(wrapper));
  for (auto& wrapper : known) {
    if (wrapper.name == name) found = std::move(wrapper);
  }
  if (!found) return nlohmann::json{{"command", name}, {"resolved", false}, {"answer", "unknown command"}};
  auto done = std::make_shared<std::promise<commands::Answer>>();
  runtime.spawn(
      [done, state, wrapper = std::move(*found), args]() -> asio::awaitable<void> {
        commands::Responder responder = [done](commands::Answer answer) { done->set_value(std::move(answer)); };
        if (wrapper.plain) {
          wrapper.run_now(commands::CommandContext{state}, args, responder);
          co_return;
        }
        // Made apart from the co_await: g++ 12 destroys the temporaries of a co_await expression twice.
        auto running = wrapper.run_task(commands::CommandContext{state}, args, std::move(responder));
        co_await std::move(running);
      },
      "command line");
  const commands::Answer answer = done->get_future().get();
  return nlohmann::json{{"command", name},
                        {"resolved", answer.resolved},
                        {"answer", nlohmann::json::parse(answer.json, nullptr, false)}};
}

struct Arguments {
  fs::path data_dir;
  fs::path config_dir;
  std::optional<uint8_t> announce_burst;  // the telephony service's announces after its first
  std::optional<uint32_t> marker_period_ms;  // paced devices with markers instead of the recording port
  std::optional<std::string> alsa_pcm;       // the ALSA device instead of the recording port
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--data-dir") {
      args.data_dir = argv[i + 1];
    } else if (flag == "--config") {
      args.config_dir = argv[i + 1];
    } else if (flag == "--announce-burst") {
      args.announce_burst = static_cast<uint8_t>(std::atoi(argv[i + 1]));
    } else if (flag == "--marker-audio") {
      const int period = std::atoi(argv[i + 1]);
      if (period < 100) return std::nullopt;
      args.marker_period_ms = static_cast<uint32_t>(period);
    } else if (flag == "--alsa-audio") {
      args.alsa_pcm = argv[i + 1];
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || args.data_dir.empty() || args.config_dir.empty()) return std::nullopt;
  return args;
}

int64_t mono_us(base::MonoInstant at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// Finds where a tone starts after quiet in the played samples; one speaker thread calls it.
class MarkerListener {
 public:
  explicit MarkerListener(std::shared_ptr<PrintingEmitter> printer) : printer_(std::move(printer)) {}
  void operator()(base::MonoInstant at, std::span<const float> samples) {
    // `at` is when the block was handed over; its samples play from then on.
    for (size_t i = 0; i < samples.size(); ++i) {
      if (std::abs(samples[i]) < kLoud) {
        ++quiet_;
        continue;
      }
      if (quiet_ >= kQuietBefore) {
        const auto start = at + std::chrono::microseconds(static_cast<int64_t>(i) * 1'000'000 / kMarkerRate);
        printer_->print(nlohmann::json{{"audio_marker", "played"}, {"at_us", mono_us(start)}});
      }
      quiet_ = 0;
    }
  }

  static constexpr uint32_t kMarkerRate = 48000;

 private:
  static constexpr float kLoud = 0.05f;
  static constexpr uint64_t kQuietBefore = kMarkerRate / 5;  // 200 ms
  std::shared_ptr<PrintingEmitter> printer_;
  uint64_t quiet_ = 0;
};

// Mono 48 kHz paced devices: the microphone plays the markers, the speaker listens for them.
std::shared_ptr<corvanta::runtime::audio::PacedHost> marker_audio_host(std::shared_ptr<PrintingEmitter> printer,
                                                                       uint32_t period_ms) {
  namespace audio = corvanta::runtime::audio;
  audio::PacedDeviceOptions device;
  device.supported = {{1, MarkerListener::kMarkerRate, MarkerListener::kMarkerRate, audio::SampleFormat::F32}};
  device.default_config = {1, MarkerListener::kMarkerRate, audio::SampleFormat::F32};
  audio::PacedDeviceOptions microphone = device;
  const uint64_t period = uint64_t{MarkerListener::kMarkerRate} * period_ms / 1000;
  const uint64_t length = MarkerListener::kMarkerRate / 25;  // 40 ms
  microphone.signal = [printer, period, length](uint64_t frame, uint16_t) {
    const uint64_t into = frame % period;
    if (into == 0)
      printer->print(nlohmann::json{{"audio_marker", "captured"}, {"at_us", mono_us(base::system_clock().now_mono())}});
    if (into >= length) return 0.0f;
    return 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 1000.0 * static_cast<double>(into) /
                                              MarkerListener::kMarkerRate));
  };
  audio::PacedDeviceOptions speaker = device;
  speaker.sink = MarkerListener(printer);
  return std::make_shared<audio::PacedHost>(std::move(microphone), std::move(speaker), base::system_clock_ptr(), true);
}

// "DEST_HEX TEXT" queued Direct by the send commands' own queue step, then noted as they note
// it, which wakes the tick task. Runs on the reader thread, which may block.
nlohmann::json send_text(corvanta::runtime::RuntimeState& state, const std::shared_ptr<corvanta::db::DbPool>& pool,
                         std::string_view args) {
  const auto space = args.find(' ');
  corvanta::runtime::OutboundLxmfRequest request;
  request.destination = std::string(args.substr(0, space));
  request.content = space == std::string_view::npos ? "" : std::string(args.substr(space + 1));
  request.db = pool;
  request.method = corvanta::runtime::kMethodDirect;
  request.requested_method = corvanta::runtime::kMethodDirect;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (state.lxmf.value) request.identity_id = state.lxmf.value->identity_hash_hex;
  }
  auto id = corvanta::commands::queue_send_on(state.lxmf, *state.clock, std::move(request), false);
  if (id) corvanta::commands::note_queued_send(state, *id, std::nullopt);
  return nlohmann::json{{"command", "send"}, {"id", id ? nlohmann::json(*id) : nlohmann::json(nullptr)}};
}

// The row the game commands write after a sent action: the game's session, the destination as
// its contact, read by the user.
void save_session_row(corvanta::db::DbPool& pool, const kibu::JsonMap& view, const std::string& dest) {
  auto session = kibu::session_from_json(view);
  if (!session || session->session_id.empty()) return;
  corvanta::db::upsert_app_session(pool, {.session_id = session->session_id,
                                          .identity_id = session->identity_id,
                                          .app_id = session->app_id,
                                          .app_version = session->app_version,
                                          .contact_hash = dest,
                                          .initiator = session->initiator,
                                          .status = session->status,
                                          .metadata = session->metadata,
                                          .unread = 0,
                                          .created_at = session->created_at,
                                          .updated_at = session->updated_at,
                                          .last_action_at = session->last_action_at});
}

struct GameLine {
  std::string dest, app, sid, command;
  nlohmann::json payload;
};

GameLine parse_game_line(std::string_view args) {
  std::string words[4];
  for (auto& word : words) {
    const auto space = args.find(' ');
    word = std::string(args.substr(0, space));
    args = space == std::string_view::npos ? std::string_view() : args.substr(space + 1);
  }
  return {words[0], words[1], words[2], words[3], nlohmann::json::parse(args, nullptr, false)};
}

nlohmann::json forge_game_action(corvanta::runtime::RuntimeState& state, std::string_view args) {
  const GameLine g = parse_game_line(args);
  const auto nonce = kibu::random_nonce();
  const kibu::GameEnvelope envelope{{"a", kibu::Value(g.app + ".1")},
                                    {"c", kibu::Value(g.command)},
                                    {"s", kibu::Value(g.sid)},
                                    {"p", kibu::encode_string_map(kibu::json_to_string_map(g.payload))},
                                    {"n", kibu::Value(kibu::Binary{base::ByteVec(nonce.begin(), nonce.end())})}};
  auto id = corvanta::runtime::send_message_with_kibu_fields(state.lxmf, g.dest, "", kibu::build_game_fields(envelope),
                                                             nullptr, corvanta::runtime::kMethodDirect);
  if (id) state.tick_wakeup.notify_one();
  return nlohmann::json{{"command", "forge"}, {"id", id ? nlohmann::json(*id) : nlohmann::json(nullptr)}};
}

// "DEST APP SESSION COMMAND JSON"; runs on the reader thread, which may block.
nlohmann::json send_game_action(corvanta::runtime::RuntimeState& state,
                                const std::shared_ptr<corvanta::db::DbPool>& pool, std::string_view args) {
  const GameLine g = parse_game_line(args);
  const auto& [dest, app, sid, command, json] = g;
  nlohmann::json line{{"command", "game"}, {"id", nullptr}};
  std::string my;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (state.lxmf.value) my = base::to_hex(state.lxmf.value->delivery_destination_hash);
  }
  auto& router = *state.game_router;
  auto snapshot = router.snapshot_before_outgoing(app, sid, my);
  auto dispatched = router.dispatch_outgoing(app, sid, command, kibu::json_to_string_map(json), my);
  if (!dispatched) {
    line["error"] = dispatched.error().message();
    return line;
  }
  line["text"] = dispatched->text;
  const auto* payload = dispatched->envelope.at("p").get_if<kibu::ValueMap>();
  std::optional<std::string> id;
  if (command != "move" || (payload && !payload->empty())) {
    id = corvanta::runtime::send_message_with_kibu_fields(state.lxmf, dest, dispatched->text,
                                                          kibu::build_game_fields(dispatched->envelope), pool.get(),
                                                          corvanta::runtime::kMethodDirect);
  }
  if (id) {
    // The payload as it goes on the wire (fields included), for readers of the test's own.
    {
      std::lock_guard lock(state.lxmf.mutex);
      if (state.lxmf.value) {
        for (const auto& queued : state.lxmf.value->router.pending_outbound) {
          if (!queued.hash || base::to_hex(*queued.hash) != *id) continue;
          if (auto packed = lxmf::pack_lxmf_payload(queued)) line["payload"] = base::to_hex(*packed);
        }
      }
    }
    state.tick_wakeup.notify_one();
    line["id"] = *id;
  } else {
    (void)router.rollback_outgoing(app, sid, my, std::move(snapshot));
  }
  auto view = router.session_metadata(app, sid, my).value_or(kibu::JsonMap{});
  if (id) save_session_row(*pool, view, dest);
  line["session"] = std::move(view);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  base::fix_own_mapping_threshold();
  const auto args = parse(argc, argv);
  if (!args) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  base::log::load_env_levels();
  // The runtime reads its Reticulum configuration directory from here.
  ::setenv("CORVANTA_RNS_CONFIG_DIR", args->config_dir.c_str(), 1);

  auto pool = corvanta::db::open_database(args->data_dir);
  if (!pool) {
    std::fprintf(stderr, "database: %s\n", pool.error().c_str());
    return 1;
  }
  if (auto ready = corvanta::db::init_schema(**pool); !ready) {
    std::fprintf(stderr, "database schema: %s\n", ready.error().message.c_str());
    return 1;
  }

  base::Runtime runtime;
  corvanta::runtime::RuntimeStateOptions options;
  options.data_dir = args->data_dir;
  options.db = *pool;
  auto printer = std::make_shared<PrintingEmitter>();
  options.emitter = printer;
  options.notifier = std::make_shared<PrintingNotifier>(printer);
  options.executor = runtime.executor();
  options.blocking = &runtime.blocking_pool();
  auto state = corvanta::runtime::create_runtime_state(std::move(options));
  state->game_router->register_app(std::make_shared<kibu::tictactoe::TicTacToe>(state->clock));
  state->game_router->register_app(std::make_shared<kibu::chess::Chess>(state->clock));
  lxst::telephony::TelephonyConfig telephony;
  if (args->announce_burst) telephony.announce_burst = *args->announce_burst;
  std::shared_ptr<corvanta::runtime::voice::NativeAudioPort> audio_port =
      std::make_shared<corvanta::runtime::voice::RecordingAudioPort>();
  if (args->marker_period_ms) {
    audio_port = std::make_shared<corvanta::runtime::audio::NativeAudio>(
        marker_audio_host(printer, *args->marker_period_ms), state->executor, printer, state->clock);
  } else if (args->alsa_pcm) {
    audio_port = std::make_shared<corvanta::runtime::audio::NativeAudio>(
        std::make_shared<corvanta::runtime::audio::AlsaHost>(*args->alsa_pcm), state->executor, printer, state->clock);
  }
  corvanta::runtime::voice::set_voice_service_settings(*state, {.telephony = telephony, .audio = audio_port});

  // Stops once, whichever asks first: a signal, "quit" or the end of standard input.
  std::promise<void> stopped;
  std::atomic<bool> stopping{false};
  auto stop = [&] {
    if (stopping.exchange(true)) return;
    runtime.spawn(
        [&stopped, state]() -> asio::awaitable<void> {
          co_await corvanta::runtime::shutdown_runtime(state);
          stopped.set_value();
        },
        "runtime stop");
  };
  // A stop asked for during the start waits for its end.
  std::atomic<bool> start_done{false};
  std::atomic<bool> stop_requested{false};
  auto request_stop = [&] {
    stop_requested = true;
    if (start_done) stop();
  };
  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& error, int) {
    if (!error) request_stop();
  });
  runtime.start();

  std::promise<void> started;
  runtime.spawn(
      [&started, state, dir = args->data_dir]() -> asio::awaitable<void> {
        co_await corvanta::runtime::start_runtime(dir, state);
        started.set_value();
      },
      "runtime start");
  started.get_future().wait();
  start_done = true;
  if (stop_requested) stop();

  // The reader thread is left blocked in its read at exit: standard input has no portable
  // way to be woken.
  std::thread reader([&] {
    // C stdio's getline: std::cin, synced with stdio, takes one character per call, which a
    // megabyte's line makes felt in every timing.
    char* buffer = nullptr;
    size_t capacity = 0;
    const auto next_line = [&](std::string& out) {
      const ssize_t n = ::getline(&buffer, &capacity, stdin);
      if (n < 0) return false;
      out.assign(buffer, static_cast<size_t>(n) - (n > 0 && buffer[n - 1] == '\n' ? 1 : 0));
      return true;
    };
    std::string line;
    while (next_line(line)) {
      if (line == "quit") break;
      if (line.starts_with("forge ")) {
        printer->print(forge_game_action(*state, line.substr(6)));
        continue;
      }
      if (line.starts_with("game ")) {
        printer->print(send_game_action(*state, *pool, line.substr(5)));
        continue;
      }
      if (line.starts_with("send ")) {
        printer->print(send_text(*state, *pool, line.substr(5)));
        continue;
      }
      if (line.starts_with("call ") || line == "answer" || line == "hangup") {
        printer->print(voice_line(runtime, state, line));
        continue;
      }
      if (line.starts_with("command ")) {
        printer->print(command_line(runtime, state, line.substr(8)));
        continue;
      }
      if (line == "forget-announces") {
        std::promise<bool> answered;
        runtime.spawn(
            [&answered, state]() -> asio::awaitable<void> {
              auto answer = co_await corvanta::runtime::voice::query_voice_transport(
                  state, rns::transport::request::DropRecentAnnounces{});
              answered.set_value(answer.has_value());
            },
            "forget announces");
        printer->print(nlohmann::json{{"command", "forget-announces"}, {"ok", answered.get_future().get()}});
        continue;
      }
      if (line == "background") {
        corvanta::runtime::set_app_foreground(*state, false);
        printer->print(nlohmann::json{{"command", "background"}});
        continue;
      }
      std::fprintf(stderr, "unknown command: %s\n", line.c_str());
    }
    std::free(buffer);
    asio::post(runtime.context(), stop);
  });
  reader.detach();

  stopped.get_future().wait();
  signals.cancel();
  runtime.stop();
  if (!runtime.join_for(std::chrono::seconds(5))) std::fputs("tasks still running at exit were dropped\n", stderr);
  state.reset();
  std::_Exit(0);
}

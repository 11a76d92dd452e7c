#pragma once
// The logging facade: a level, a target (the module path, e.g. "rns_transport::actor"),
// a message and named fields, printed as "message field=value ...".
//
//   BASE_LOG(warn, "rns_identity::ratchet", "ratchet load attempt failed, retrying",
//            {"attempt", 2}, {"path", path}, {"error", err});
//
// Fields are built only when the level is enabled for the target. The level filter comes
// from SPDLOG_LEVEL (spdlog syntax, default "info", per-target levels such as
// "info,rns_transport::actor=debug"). Secrets never go into a field.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace base::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 6 };

struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, double v);
};

// What a program installs in place of the default console and SPDLOG_LEVEL: every target,
// made before or after, writes to `sinks` (with their own formatters) at the level `level_for`
// gives its name. With no sinks nothing is written anywhere.
struct Outputs {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  std::function<Level(std::string_view target)> level_for;
};

// Once, at start-up, before other threads log.
void install_outputs(Outputs outputs);

// One log target. Call sites keep a reference (the macro does), so the level check is a load.
class Target {
 public:
  explicit Target(std::string_view name);
  bool enabled(Level level) const;
  void write(Level level, std::string_view message, std::initializer_list<Field> fields) const;
  const std::string& name() const { return name_; }

 private:
  friend void set_level(std::string_view, Level);
  friend Level level_of(std::string_view);
  friend void install_outputs(Outputs);
  std::string name_;
  void* logger_;  // spdlog::logger, kept out of this header
};

// The target object for a name; created on first use and kept for the process.
const Target& target(std::string_view name);

// Reads SPDLOG_LEVEL again and applies it to every target (called at start-up and by tests).
void load_env_levels();
// Sets the level of one target, or of all targets and the default when `name` is empty.
void set_level(std::string_view name, Level level);
// The level one target logs at now.
Level level_of(std::string_view name);

// Sets one target's level for a scope and puts the previous one back; a level set by name stands
// while a capture is alive. Tests that need records below info set their level with one of these.
class ScopedLevel {
 public:
  ScopedLevel(std::string_view name, Level level);
  ~ScopedLevel();
  ScopedLevel(const ScopedLevel&) = delete;
  ScopedLevel& operator=(const ScopedLevel&) = delete;

 private:
  std::string name_;
  Level previous_;
};

// A record as tests see it.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::string text;  // "message field=value ..."
};

// Receives every record written while it is alive; targets not set by name log info at least.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  // Number of records whose message equals `message` exactly.
  size_t count(std::string_view message) const;
  // Blocks until count(message) reaches `at_least`; false when `limit` of real time passed first.
  bool wait_for(std::string_view message, size_t at_least,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  friend class Target;
  void add(const Record& rec);
  struct Impl;
  Impl* impl_;
};

}  // namespace base::log

// Logs to a target already looked up, for code whose target varies (a driver skeleton that
// logs under each kind's own target).
#define BASE_LOG_TO(target_ref, lvl, message, ...)                      \
  do {                                                                  \
    if ((target_ref).enabled(::base::log::Level::lvl))                  \
      (target_ref).write(::base::log::Level::lvl, message, {__VA_ARGS__}); \
  } while (0)

// The call site looks its target up once: `target_name` must be the same on every call.
#define BASE_LOG(lvl, target_name, message, ...)                                        \
  do {                                                                                \
    static const ::base::log::Target& base_log_target_ = ::base::log::target(target_name); \
    BASE_LOG_TO(base_log_target_, lvl, message, __VA_ARGS__);                          \
  } while (0)

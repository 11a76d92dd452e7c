#include "base/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace base::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Target>, std::less<>> targets;
  std::shared_ptr<spdlog::sinks::sink> console;
  std::vector<Capture*> captures;  // guarded by mutex
  // The rest is guarded by mutex too. Each target's logger, by name.
  std::map<std::string, spdlog::logger*, std::less<>> loggers;
  // Targets whose level a caller set by name, or all of them, since the levels were last loaded:
  // captures leave those be.
  std::set<std::string, std::less<>> set_by_name;
  bool all_set = false;
  // Whether the target of each live ScopedLevel was set by name before it.
  std::map<const ScopedLevel*, bool> scoped_over_set;
  // The targets that live captures made more verbose, with the level each had before.
  std::map<std::string, spdlog::level::level_enum, std::less<>> raised;
  bool env_loaded = false;
  std::optional<Outputs> outputs;  // guarded by mutex; set once by install_outputs

  Registry() {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color && *no_color) {
      console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    } else {
      console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    }
    console->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc));
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static destructors
  return *r;
}

// A capture sees every record at this level and above, whatever level the environment asks for:
// tests that count records must hold under any SPDLOG_LEVEL. Levels set by name stand.
constexpr auto kCaptureLevel = static_cast<spdlog::level::level_enum>(Level::info);

// Called with the registry's mutex held.
void raise_for_captures(Registry& r, const std::string& name, spdlog::logger& logger) {
  if (r.captures.empty() || r.all_set || r.set_by_name.contains(name) || logger.level() <= kCaptureLevel) return;
  r.raised.try_emplace(name, logger.level());
  logger.set_level(kCaptureLevel);
}

// Called with the registry's mutex held, once every target's level was loaded anew.
void levels_loaded(Registry& r) {
  r.set_by_name.clear();
  r.all_set = false;
  r.raised.clear();
  for (auto& [name, logger] : r.loggers) raise_for_captures(r, name, *logger);
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '\t' || c == '\n' || c == '=') return true;
  }
  return false;
}

void append_field(std::string& out, const Field& f) {
  out += ' ';
  out += f.name;
  out += '=';
  if (!needs_quotes(f.value)) {
    out += f.value;
    return;
  }
  out += '"';
  for (char c : f.value) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
}

}  // namespace

Field::Field(std::string_view n, double v) : name(n) {
  if (std::isnan(v)) {
    value = "NaN";
  } else {
    value = fmt::format("{}", v);
  }
}

// Called with the registry's mutex held.
Target::Target(std::string_view name) : name_(name) {
  auto& r = registry();
  if (r.outputs) {
    // Kept out of spdlog's registry: its formatter and SPDLOG_LEVEL would override the outputs'.
    auto* logger = new spdlog::logger(name_, r.outputs->sinks.begin(), r.outputs->sinks.end());
    logger->set_level(static_cast<spdlog::level::level_enum>(r.outputs->level_for(name_)));
    logger_ = logger;  // lives as long as the target, which the registry never frees
  } else {
    auto logger = std::make_shared<spdlog::logger>(name_, r.console);
    spdlog::initialize_logger(logger);  // applies SPDLOG_LEVEL's level for this name
    logger_ = logger.get();
  }
  auto* logger = static_cast<spdlog::logger*>(logger_);
  r.loggers.emplace(name_, logger);
  raise_for_captures(r, name_, *logger);
}

void install_outputs(Outputs outputs) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.env_loaded = true;
  if (!outputs.level_for) outputs.level_for = [](std::string_view) { return Level::off; };
  r.outputs = std::move(outputs);
  for (auto& [name, target] : r.targets) {
    auto* logger = static_cast<spdlog::logger*>(target->logger_);
    logger->sinks() = r.outputs->sinks;
    logger->set_level(static_cast<spdlog::level::level_enum>(r.outputs->level_for(name)));
  }
  levels_loaded(r);
}

bool Target::enabled(Level level) const {
  return static_cast<spdlog::logger*>(logger_)->should_log(static_cast<spdlog::level::level_enum>(level));
}

void Target::write(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  std::string text(message);
  for (const auto& f : fields) append_field(text, f);
  static_cast<spdlog::logger*>(logger_)->log(static_cast<spdlog::level::level_enum>(level), text);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.captures.empty()) return;
  Record rec{level, name_, std::string(message), text};
  for (Capture* c : r.captures) c->add(rec);
}

const Target& target(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.env_loaded) {
    r.env_loaded = true;
    spdlog::cfg::load_env_levels();
  }
  auto it = r.targets.find(name);
  if (it != r.targets.end()) return *it->second;
  auto t = std::make_unique<Target>(name);
  auto* raw = t.get();
  r.targets.emplace(std::string(name), std::move(t));
  return *raw;
}

void load_env_levels() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.env_loaded = true;
  spdlog::cfg::load_env_levels();
  levels_loaded(r);
}

Level level_of(std::string_view name) {
  const Target& t = target(name);
  return static_cast<Level>(static_cast<spdlog::logger*>(t.logger_)->level());
}

ScopedLevel::ScopedLevel(std::string_view name, Level level) : name_(name), previous_(level_of(name)) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.scoped_over_set.emplace(this, r.set_by_name.contains(name_));
  }
  set_level(name_, level);
}

// Leaves the target as it found it: a level the environment gave stays open to captures.
ScopedLevel::~ScopedLevel() {
  set_level(name_, previous_);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.scoped_over_set.at(this)) {
    r.set_by_name.erase(name_);
    raise_for_captures(r, name_, *r.loggers.at(name_));
  }
  r.scoped_over_set.erase(this);
}

void set_level(std::string_view name, Level level) {
  auto lvl = static_cast<spdlog::level::level_enum>(level);
  auto& r = registry();
  if (name.empty()) {
    std::lock_guard lock(r.mutex);
    r.all_set = true;
    spdlog::set_level(lvl);
    return;
  }
  const Target& t = target(name);
  std::lock_guard lock(r.mutex);
  r.set_by_name.emplace(name);
  static_cast<spdlog::logger*>(t.logger_)->set_level(lvl);
}

struct Capture::Impl {
  mutable std::mutex mutex;
  std::condition_variable added;
  std::vector<Record> records;  // guarded by mutex

  size_t count_locked(std::string_view message) const {
    size_t n = 0;
    for (const auto& r : records) n += r.message == message;
    return n;
  }
};

Capture::Capture() : impl_(new Impl) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(this);
  for (auto& [name, logger] : r.loggers) raise_for_captures(r, name, *logger);
}

// The last capture puts back the levels the captures raised, but for those set since.
Capture::~Capture() {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.captures, this);
    if (r.captures.empty()) {
      for (const auto& [name, previous] : r.raised) {
        if (!r.all_set && !r.set_by_name.contains(name)) r.loggers.at(name)->set_level(previous);
      }
      r.raised.clear();
    }
  }
  delete impl_;
}

void Capture::add(const Record& rec) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->records.push_back(rec);
  }
  impl_->added.notify_all();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

size_t Capture::count(std::string_view message) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->count_locked(message);
}

bool Capture::wait_for(std::string_view message, size_t at_least, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->added.wait_for(lock, limit, [&] { return impl_->count_locked(message) >= at_least; });
}

}  // namespace base::log

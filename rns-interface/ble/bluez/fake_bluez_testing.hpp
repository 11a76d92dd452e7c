#pragma once
// A fake BlueZ on a bus of its own: a dbus-daemon child and tests/fakes/bluez/fake_bluez.py
// serving org.bluez on it with the devices of a JSON list. Both end with the object.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace rns::iface::ble::testing {

// A child process with its standard output on a pipe; killed and reaped at the end.
class BluezChild {
 public:
  explicit BluezChild(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~BluezChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) ::fclose(out_);
  }
  BluezChild(const BluezChild&) = delete;
  BluezChild& operator=(const BluezChild&) = delete;
  // The next line of its output; empty at its end.
  std::string line() {
    char buffer[512];
    if (!out_ || !::fgets(buffer, sizeof buffer, out_)) return "";
    std::string text(buffer);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

class FakeBluez {
 public:
  // `script`: the path of fake_bluez.py; `devices`: its JSON list; `dir`: where the list goes.
  FakeBluez(const std::string& script, const std::string& devices, const std::filesystem::path& dir) {
    const auto file = dir / ("devices-" + std::to_string(::getpid()) + "-" + std::to_string(next_index()) + ".json");
    std::ofstream(file) << devices;
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    address_ = daemon_->line();
    if (address_.empty()) return;
    std::vector<std::string> argv{"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + address_, "/usr/bin/python3", script,
                                  file.string()};
    fake_.emplace(std::move(argv));
    ready_ = fake_->line() == "ready";
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  // One call to the fake's control object (org.corvanta.FakeBluez); true when it answered.
  bool control(const std::string& method, const std::string& args) const {
    const std::string command = "DBUS_SYSTEM_BUS_ADDRESS='" + address_ +
                                "' gdbus call --system -d org.bluez -o /org/corvanta/fake -m org.corvanta.FakeBluez." +
                                method + " " + args + " >/dev/null";
    return std::system(command.c_str()) == 0;
  }

 private:
  static int next_index() {
    static int index = 0;
    return index++;
  }
  std::optional<BluezChild> daemon_;
  std::optional<BluezChild> fake_;
  std::string address_;
  bool ready_ = false;
};

}  // namespace rns::iface::ble::testing

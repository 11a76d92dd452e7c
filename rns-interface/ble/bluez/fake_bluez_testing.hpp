#pragma once
// A fake BlueZ on a bus of its own: a dbus-daemon child and tests/fakes/bluez/fake_bluez.py
// serving org.bluez on it with the devices of a JSON list. Both end with the object.

#include <poll.h>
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
    // Built before the fork: the child of a threaded process may only make async-signal-safe
    // calls, and an allocation there can wait for good on a lock another thread held.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~BluezChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  BluezChild(const BluezChild&) = delete;
  BluezChild& operator=(const BluezChild&) = delete;
  // The next line of its output; empty at its end or when none comes within a minute.
  std::string line() {
    std::string text;
    while (out_ >= 0) {
      pollfd ready{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 60'000) <= 0) return "";
      char c = 0;
      if (::read(out_, &c, 1) != 1) return text;
      if (c == '\n') return text;
      text += c;
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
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
  // A control call's string answer; empty when it gave none.
  std::string query(const std::string& method, const std::string& args = "") const {
    const std::string command = "DBUS_SYSTEM_BUS_ADDRESS='" + address_ +
                                "' gdbus call --system -d org.bluez -o /org/corvanta/fake -m org.corvanta.FakeBluez." +
                                method + " " + args;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n = 0;
      while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      ::pclose(pipe);
    }
    // "('text',)\n"
    const auto first = out.find('\'');
    const auto last = out.rfind('\'');
    return first == std::string::npos || last <= first ? std::string() : out.substr(first + 1, last - first - 1);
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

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

// One call to the control object (org.corvanta.FakeBluez) of the fake on the bus at `address`;
// true when it answered.
inline bool fake_bluez_control(const std::string& address, const std::string& method, const std::string& args) {
  const std::string command = "DBUS_SYSTEM_BUS_ADDRESS='" + address +
                              "' gdbus call --system -d org.bluez -o /org/corvanta/fake -m org.corvanta.FakeBluez." +
                              method + " " + args + " >/dev/null";
  return std::system(command.c_str()) == 0;
}

// A control call's string answer; empty when it gave none.
inline std::string fake_bluez_query(const std::string& address, const std::string& method,
                                    const std::string& args = "") {
  const std::string command = "DBUS_SYSTEM_BUS_ADDRESS='" + address +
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

inline int fake_bluez_next_index() {
  static int index = 0;
  return index++;
}

// A bus of its own: a dbus-daemon child; empty address when it did not start.
inline std::string start_private_bus(std::optional<BluezChild>& daemon) {
  daemon.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
  return daemon->line();
}

class FakeBluez {
 public:
  // `script`: the path of fake_bluez.py; `devices`: its JSON list; `dir`: where the list goes.
  FakeBluez(const std::string& script, const std::string& devices, const std::filesystem::path& dir) {
    const auto file =
        dir / ("devices-" + std::to_string(::getpid()) + "-" + std::to_string(fake_bluez_next_index()) + ".json");
    std::ofstream(file) << devices;
    address_ = start_private_bus(daemon_);
    if (address_.empty()) return;
    std::vector<std::string> argv{"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + address_, "/usr/bin/python3", script,
                                  file.string()};
    fake_.emplace(std::move(argv));
    ready_ = fake_->line() == "ready";
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  bool control(const std::string& method, const std::string& args) const {
    return fake_bluez_control(address_, method, args);
  }
  std::string query(const std::string& method, const std::string& args = "") const {
    return fake_bluez_query(address_, method, args);
  }

 private:
  std::optional<BluezChild> daemon_;
  std::optional<BluezChild> fake_;
  std::string address_;
  bool ready_ = false;
};

// The air between two nodes: two buses, one fake serving BlueZ on both; what a node registers
// on one bus appears on the other as a device at the first bus's adapter address.
class FakeAir {
 public:
  static constexpr const char* kAdapterAddress[2] = {"0A:00:00:00:00:01", "0B:00:00:00:00:02"};

  FakeAir(const std::string& script, const std::filesystem::path& dir) {
    const auto file =
        dir / ("air-" + std::to_string(::getpid()) + "-" + std::to_string(fake_bluez_next_index()) + ".json");
    std::ofstream(file) << "[]";
    for (int i = 0; i < 2; ++i)
      if ((address_[i] = start_private_bus(daemon_[i])).empty()) return;
    std::vector<std::string> argv{"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + address_[0], "/usr/bin/python3",
                                  script, file.string(), address_[1]};
    fake_.emplace(std::move(argv));
    ready_ = fake_->line() == "ready";
  }
  bool ready() const { return ready_; }
  // The bus of node 0 or 1.
  const std::string& address(int node) const { return address_[node]; }
  bool control(int node, const std::string& method, const std::string& args) const {
    return fake_bluez_control(address_[node], method, args);
  }
  std::string query(int node, const std::string& method, const std::string& args = "") const {
    return fake_bluez_query(address_[node], method, args);
  }

 private:
  std::optional<BluezChild> daemon_[2];
  std::optional<BluezChild> fake_;  // after the daemons: it goes first
  std::string address_[2];
  bool ready_ = false;
};

}  // namespace rns::iface::ble::testing

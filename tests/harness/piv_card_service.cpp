#include "tests/harness/piv_card_service.hpp"

#include <PCSC/winscard.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/loopback_port_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/node_process.hpp"

namespace corvanta::harness {
namespace {

constexpr std::string_view kPivReaderName = "Yubico YubiKey 00 00";

std::string fake_card_path() {
  return PIV_CARD_PATH;
}

// Two loopback ports in a row kept for this process: vpcd listens on the reader's port and the
// next.
uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t port = free_port();
    if (port < 65535 && base::reserve_loopback_port(static_cast<uint16_t>(port + 1))) return port;
  }
  return 0;
}

class Service final : public PivCardService {
 public:
  Service() { start(); }

  bool ready() const override { return failure_.empty(); }
  std::string failure() const override { return failure_; }

  nlohmann::json control(const nlohmann::json& request) override {
    std::lock_guard lock(mutex_);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = control_path_.string();
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return {{"error", "control socket unreachable"}};
    }
    const std::string line = request.dump() + "\n";
    (void)!::write(fd, line.data(), line.size());
    std::string answer;
    char buffer[4096];
    while (answer.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return nlohmann::json::parse(answer, nullptr, false);
  }

  bool wait_card(bool present) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    SCARDCONTEXT context = 0;
    // pcscd reports ready a moment before its socket takes clients on a loaded machine.
    while (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string reader(kPivReaderName);
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // Blocks until the reader's state changes (or a second passes, for a reader not there yet).
      const LONG rv = SCardGetStatusChange(context, 1000, &state, 1);
      if (rv == SCARD_S_SUCCESS || rv == SCARD_E_TIMEOUT) {
        const bool has_card = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (rv == SCARD_S_SUCCESS && has_card == present && !(state.dwEventState & SCARD_STATE_UNKNOWN)) {
          reached = true;
          break;
        }
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
      } else {
        // The reader is not listed yet: wait for the reader list to change.
        SCARD_READERSTATE pnp{};
        pnp.szReader = "\\\\?PnP?\\Notification";
        pnp.dwCurrentState = 0;
        (void)SCardGetStatusChange(context, 500, &pnp, 1);
        state.dwCurrentState = SCARD_STATE_UNAWARE;
      }
    }
    SCardReleaseContext(context);
    return reached;
  }

 private:
  void start() {
    const uint16_t port = free_port_pair();
    if (port == 0) return fail("no free port pair");
    const auto conf = dir_.path() / "conf";
    std::filesystem::create_directories(conf);
    std::ofstream(conf / "vpcd") << "FRIENDLYNAME \"Yubico YubiKey\"\nDEVICENAME /dev/null:" << port
                                 << "\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID " << port << "\n";
    // pcscd 1.9.9 takes its socket's path from no setting: its run folder is a private one. It
    // runs in a PID namespace of its own, so that it ends with the unshare process; its log is
    // read to its end so that it never blocks on a full pipe.
    const std::string script =
        "mkdir -p /run/pcscd && mount -t tmpfs tmpfs /run/pcscd && /usr/sbin/pcscd -f -i -c " + conf.string() +
        " 2>&1 | while read -r line; do case \"$line\" in *'daemon ready'*) echo READY;; esac; done";
    std::vector<std::string> args{"--fork", "--pid", "--kill-child", "--mount", "--propagation", "private"};
    if (::geteuid() != 0) args.insert(args.begin(), "--map-root-user");
    // A container may refuse private namespaces: then there is no card service to test against.
    const std::string probe = std::string("/usr/bin/unshare ") + (::geteuid() != 0 ? "--map-root-user " : "") +
                              "--fork --pid --mount --propagation private /bin/true >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) return fail(std::string(kNoNamespaces));
    args.insert(args.end(), {"/bin/sh", "-c", script});
    pcscd_ = std::make_unique<NodeProcess>(NodeProcess::Program{"/usr/bin/unshare"}, args);
    if (!pcscd_->wait_for_line({"READY"})) return fail("pcscd did not start: " + pcscd_->log());
    const auto socket = std::filesystem::path("/proc") / std::to_string(pcscd_->pid()) / "root/run/pcscd/pcscd.comm";
    ::setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
    control_path_ = dir_.path() / "control.sock";
    card_ = std::make_unique<NodeProcess>(
        NodeProcess::Program{"/usr/bin/python3"},
        std::vector<std::string>{fake_card_path(), "--port", std::to_string(port), "--control", control_path_.string()});
    if (!wait_card(true)) return fail("the card did not come up: " + pcscd_->log() + card_->log());
  }

  void fail(std::string why) { failure_ = std::move(why); }

  base::TempDir dir_{"piv_card_service"};
  std::filesystem::path control_path_;
  std::unique_ptr<NodeProcess> pcscd_;
  std::unique_ptr<NodeProcess> card_;
  std::mutex mutex_;
  std::string failure_;
};

}  // namespace

PivCardService& piv_card_service() {
  static Service service;
  return service;
}

}  // namespace corvanta::harness

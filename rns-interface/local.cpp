/*
 * Carries HDLC-framed packets over Unix stream sockets, as a server that accepts peers or as a
 * client of one. Both ends meet in spawn_local_connection, which starts a reader and a writer on
 * one strand and returns the handle. Outbound packets flow from the handle's transmit channel
 * through the writer, inbound bytes through the decoder to the transport inbox. The server's
 * accept loop passes each new handle to the registry. Reader, writer and handle share the online
 * flag and the counters, and an accepted peer that ends asks the transport to deregister it.
 */
#include "rns-interface/local.hpp"

#include "base/log.hpp"
#include "base/timers.hpp"
#include "rns-interface/hdlc.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace rns::iface {

namespace {

constexpr const char* kTarget = "rns_interface::local";
constexpr const char* kPlatformTarget = "rns_interface::local::platform";
constexpr size_t kReadBufferSize = 8192;

// Awaited operations give back their error as a value, so the loops can tell an abort from a
// failure without exceptions.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using rns::transport::cmd::DeregisterInterface;

// On Linux a leading NUL marks a name without a file. An empty string is not abstract and is
// refused in unix_address.
bool is_abstract(std::string_view socket_path) {
  return !socket_path.empty() && socket_path.front() == '\0';
}

InterfaceError os_error(int error_number) {
  return InterfaceError::io(std::system_category().message(error_number));
}

// A file descriptor closed on scope exit unless released.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor has nothing to close.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The socket address of a name. An abstract address is not NUL-terminated and its length
// covers the name exactly; a path carries its terminating NUL.
std::expected<UnixAddress, InterfaceError> unix_address(std::string_view socket_path) {
  // Zero-filled, and the copies below rely on it for the leading NUL of an abstract name and the
  // ending NUL of a path.
  UnixAddress out;
  out.address.sun_family = AF_UNIX;
  constexpr size_t kPathOffset = offsetof(sockaddr_un, sun_path);
  constexpr size_t kPathRoom = sizeof(out.address.sun_path);
  if (is_abstract(socket_path)) {
    const std::string_view name = socket_path.substr(1);
    // One byte of sun_path goes to the leading NUL.
    if (name.size() > kPathRoom - 1)
      return std::unexpected(InterfaceError::io("abstract socket name must be shorter than SUN_LEN"));
    std::memcpy(out.address.sun_path + 1, name.data(), name.size());
    // For the name "rns" on Linux this is 2 + 1 + 3 = 6. Counting the whole array instead would
    // make the trailing zeros part of the name.
    out.length = static_cast<socklen_t>(kPathOffset + 1 + name.size());
    return out;
  }
  // An empty path would otherwise be taken by the kernel as an abstract or automatic address.
  if (socket_path.empty()) return std::unexpected(os_error(ENOENT));
  // The kernel reads a path up to its first NUL, so such a name would silently mean a shorter
  // path.
  if (socket_path.find('\0') != std::string_view::npos)
    return std::unexpected(InterfaceError::io("paths must not contain interior null bytes"));
  if (socket_path.size() >= kPathRoom)
    return std::unexpected(InterfaceError::io("path must be shorter than SUN_LEN"));
  std::memcpy(out.address.sun_path, socket_path.data(), socket_path.size());
  // The path "/tmp/s" has 6 bytes and gives 2 + 6 + 1 = 9 on Linux.
  out.length = static_cast<socklen_t>(kPathOffset + socket_path.size() + 1);
  return out;
}

// Removes the socket file a previous server left behind. Only a socket is removed, so a
// mistyped path never costs the user a regular file; anything else makes the bind fail.
void remove_stale_socket(const std::string& path) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link to a socket is left alone.
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
}

std::expected<Acceptor, InterfaceError> listen_at(asio::any_io_executor io,
                                                  const std::string& socket_path) {
  auto address = unix_address(socket_path);
  if (!address) return std::unexpected(address.error());
  // Comes after the address check, so a refused name removes nothing, and before bind, which fails
  // with EADDRINUSE while the file exists. An abstract name has no file.
  if (!is_abstract(socket_path)) remove_stale_socket(socket_path);
  // Setting close-on-exec at creation leaves no moment in which a child process could inherit the
  // descriptor. Non-blocking matters to accept_pending, which must not stall when a waiting
  // connection has vanished.
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0)
    return std::unexpected(os_error(errno));
  // The kernel clamps the backlog to its own maximum (net.core.somaxconn).
  if (::listen(fd.get(), INT_MAX) != 0) return std::unexpected(os_error(errno));
  Acceptor acceptor(io);
  asio::error_code error;
  acceptor.assign(asio::local::stream_protocol(), fd.get(), error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  // The acceptor owns the descriptor only after assign succeeds. Until then `fd` closes it on
  // every return, and releasing it here prevents a second close.
  fd.release();
  return acceptor;
}

// Connects a new socket synchronously: a Unix socket connect completes at once.
std::expected<Socket, InterfaceError> connect_to(asio::any_io_executor io,
                                                 const std::string& socket_path) {
  auto address = unix_address(socket_path);
  if (!address) return std::unexpected(address.error());
  // Left blocking for the connect: on Linux a non-blocking one fails with EAGAIN when the server's
  // backlog is full.
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0)
    return std::unexpected(os_error(errno));
  Socket socket(io);
  asio::error_code error;
  socket.assign(asio::local::stream_protocol(), fd.get(), error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  fd.release();
  // Switched over only after the connect. The socket already owns the descriptor, so it closes it
  // if this fails.
  socket.native_non_blocking(true, error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  return socket;
}

// Takes one pending connection, close-on-exec from the start (asio's accept does not set it).
std::expected<Socket, std::error_code> accept_pending(Acceptor& acceptor, asio::any_io_executor io) {
  // accept4 sets both flags in the same call, and neither is inherited from the listening socket
  // on Linux.
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  Socket socket(io);
  asio::error_code error;
  socket.assign(asio::local::stream_protocol(), fd, error);
  // The raw descriptor has no owner until assign succeeds, so it is closed by hand here.
  if (error) {
    ::close(fd);
    return std::unexpected(error);
  }
  return socket;
}

// Writes all of `bytes`, continuing after partial writes; the error text on failure.
asio::awaitable<std::expected<void, std::string>> write_whole(Socket& stream, const base::ByteVec& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    // After 60 of 100 bytes were taken, this covers the 40 from offset 60.
    const auto rest = asio::buffer(bytes.data() + written, bytes.size() - written);
    auto [error, n] = co_await stream.async_write_some(rest, kNoThrow);
    if (error) co_return std::unexpected(error.message());
    // Without this a write that takes nothing would repeat for ever.
    if (n == 0) co_return std::unexpected(std::string("failed to write whole buffer"));
    written += n;
  }
  co_return std::expected<void, std::string>();
}

// Frames and writes the transmit channel's packets until it closes or a write fails, then shuts
// down the sending direction so the peer reads end-of-stream.
asio::awaitable<void> run_local_writer(std::shared_ptr<Socket> stream,
                                       base::Receiver<base::Bytes> transmit, SharedFlag online,
                                       SharedCounter tx_bytes) {
  while (auto packet = co_await transmit.recv()) {
    const base::ByteVec framed = hdlc_frame(*packet);
    auto written = co_await write_whole(*stream, framed);
    if (!written) {
      BASE_LOG(warn, kTarget, "local write error", {"error", written.error()});
      break;
    }
    // Counts framed bytes, so the total exceeds the packet sizes. A packet whose write failed part
    // way is not counted.
    tx_bytes->fetch_add(framed.size());
  }
  // The flag falls before the channel's receiving end is dropped, so a sender that finds the
  // channel closed already sees the interface offline.
  online->store(false);
  { auto released = std::move(transmit); }
  asio::error_code ignored;
  // The receiving direction stays open, so the reader can still take what the peer has sent. An
  // error means there is nothing left to shut down.
  stream->shutdown(asio::socket_base::shutdown_send, ignored);
}

struct LocalReader {
  std::string name;
  uint64_t id = 0;
  TransportInbox inbox;
  // True for a peer the server took, whose end must be reported to the transport. A client's own
  // connection only goes offline.
  bool accepted = false;
  SharedFlag online;
  SharedCounter rx_bytes;
};

// Reads and delivers frames until the connection ends; false when the task was aborted.
asio::awaitable<bool> read_until_closed(Socket& stream, const LocalReader& reader) {
  base::ByteVec buffer(kReadBufferSize);
  // Keeps an unfinished frame between reads, so it must outlive a single pass of the loop.
  HdlcDecoder decoder;
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), kNoThrow);
    // Tested before the other errors, because an abort must not count as a lost connection.
    if (error == asio::error::operation_aborted) co_return false;
    if (error == asio::error::eof || (!error && n == 0)) {
      BASE_LOG(info, kTarget, "local read: EOF", {"interface_id", reader.id});
      co_return true;
    }
    if (error) {
      BASE_LOG(warn, kTarget, "local read error", {"interface_id", reader.id},
               {"error", error.message()});
      co_return true;
    }
    // Raw bytes, framing included, as in the writer's count.
    reader.rx_bytes->fetch_add(n);
    std::vector<base::ByteVec> frames = hdlc_deframe(decoder, base::ByteSpan(buffer.data(), n));
    for (auto& frame : frames) {
      if (frame.empty()) continue;
      base::Bytes packet(std::move(frame));
      // Frames are delivered one after another before the next read, which keeps the packets in
      // order.
      const bool delivered = co_await deliver_inbound(reader.inbox, reader.id, std::move(packet));
      if (!delivered) {
        BASE_LOG(warn, kTarget, "transport channel closed", {"interface_id", reader.id});
        // Counts as an ended connection, so the caller still marks the interface offline.
        co_return true;
      }
    }
  }
}

asio::awaitable<void> run_local_reader(std::shared_ptr<Socket> stream, LocalReader reader) {
  // An aborted reader (the interface is being removed) leaves the flags to the writer.
  if (!co_await read_until_closed(*stream, reader)) co_return;
  // Goes offline before the deregister command is sent, so the transport finds the flag down when
  // it handles the command.
  reader.online->store(false);
  if (!reader.accepted) co_return;
  BASE_LOG(info, kTarget, "local client disconnected", {"name", reader.name});
  rns::transport::TransportCommand deregister = DeregisterInterface{reader.id};
  (void)co_await reader.inbox.send(std::move(deregister));
}

// Moved whole into the accept loop, which keeps it alive across its waits. `online` is the flag of
// the server's own handle.
struct LocalListener {
  asio::any_io_executor io;
  std::string name;
  InterfaceIdCounter ids;
  TransportInbox inbox;
  HandleRegistry registry;
  SharedFlag online;
};

// The connection may be gone between the wait and accept4. That is no failure, and the loop waits
// again without a log line or a pause.
bool is_spurious_wakeup(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again ||
         error == asio::error::interrupted;
}

asio::awaitable<void> run_local_accept_loop(Acceptor acceptor, LocalListener listener) {
  for (;;) {
    auto [wait_error] = co_await acceptor.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (wait_error == asio::error::operation_aborted) co_return;  // the listener is being removed
    // Starts out holding the wait's result, so a failed wait and a failed accept share the
    // handling below.
    std::expected<Socket, std::error_code> accepted = std::unexpected(wait_error);
    if (!wait_error) accepted = accept_pending(acceptor, listener.io);
    if (!accepted && is_spurious_wakeup(accepted.error())) continue;
    if (!accepted) {
      BASE_LOG(warn, kPlatformTarget, "local accept error", {"error", accepted.error().message()});
      // An error such as running out of descriptors leaves the connection pending, so without a
      // pause the loop would spin and flood the log.
      co_await base::steady_timers().sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Taken after a successful accept, so failed attempts use up no ids. Id 7 on a listener named
    // "shared" gives "shared/client_7".
    const uint64_t id = next_interface_id(*listener.ids);
    std::string peer_name = listener.name + "/client_" + std::to_string(id);
    BASE_LOG(info, kPlatformTarget, "local client connected", {"name", peer_name});
    auto handle = spawn_local_connection(listener.io, id, std::move(peer_name), std::move(*accepted),
                                         listener.inbox, true);
    // The connection's tasks are already spawned at this point, so its reader may run before the
    // registry has the handle.
    auto sent = co_await listener.registry.send(std::move(handle));
    if (!sent) {
      // Nobody will ever remove the unregistered peer, so it goes now.
      sent.error().value.driver_task.abort();
      BASE_LOG(warn, kPlatformTarget, "local handle registry closed");
      break;
    }
  }
  // Reached when the registry is closed; an abort returns from inside the loop and leaves the flag
  // as it is.
  listener.online->store(false);
  asio::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace

std::string local_socket_name(std::string_view socket_path) {
  // Spells the leading NUL as a backslash and a zero, so that the name can be printed in logs.
  if (is_abstract(socket_path)) return "\\0" + std::string(socket_path.substr(1));
  return std::string(socket_path);
}

std::expected<InterfaceHandle, InterfaceError> start_local_server(asio::any_io_executor io,
                                                                  LocalServerConfig config) {
  const std::string shown = local_socket_name(config.socket_path);
  BASE_LOG(debug, kPlatformTarget, "local.server.accept", {"name", config.name},
           {"socket_path", shown});
  // Listening comes before any task or handle exists, so a failure returns its error with nothing
  // to undo.
  auto acceptor = listen_at(io, config.socket_path);
  if (!acceptor) return std::unexpected(acceptor.error());
  BASE_LOG(info, kPlatformTarget, "local server listening", {"name", config.name}, {"path", shown});

  // A placeholder carries no traffic: its channel's receiving end is dropped at once.
  auto transmit_tx = base::channel<base::Bytes>(kListenerTxCapacity).first;
  InterfaceHandle handle{.parent_id = std::nullopt,
                         .name = config.name,
                         .online = new_flag(true),
                         .transmit = std::move(transmit_tx),
                         .driver_task = {},
                         .id = kLocalListenerId,
                         .bitrate = kLocalBitrate,
                         .rx_bytes = new_counter(),
                         .tx_bytes = new_counter(),
                         .can_receive = true,
                         .can_transmit = false,
                         .mtu = kLocalMtu,
                         .mode = InterfaceMode::Full};
  // Shares handle.online with the loop, so the server's handle shows when the loop gives up. The
  // name is copied because the handle has its own.
  LocalListener listener{io,
                         config.name,
                         std::move(config.next_interface_id),
                         std::move(config.inbox),
                         std::move(config.registry),
                         handle.online};
  // Aborting this task ends the loop's wait. Peers already accepted have tasks of their own.
  handle.driver_task = base::spawn(
      io, run_local_accept_loop(std::move(*acceptor), std::move(listener)), "local accept loop");
  return handle;
}

std::expected<InterfaceHandle, InterfaceError> start_local_client(asio::any_io_executor io,
                                                                  LocalClientConfig config) {
  const std::string shown = local_socket_name(config.socket_path);
  BASE_LOG(debug, kPlatformTarget, "local.client.connect", {"name", config.name},
           {"client_id", config.id}, {"socket_path", shown});
  // Connects before returning, so a missing server is reported to the caller here and not later
  // through the online flag.
  auto connected = connect_to(io, config.socket_path);
  if (!connected) return std::unexpected(connected.error());
  BASE_LOG(info, kPlatformTarget, "local client connected", {"name", config.name}, {"path", shown});
  // `false` leaves the handle without a parent and keeps the reader from deregistering it when the
  // server goes away.
  return spawn_local_connection(io, config.id, std::move(config.name), std::move(*connected),
                                std::move(config.inbox), false);
}

InterfaceHandle spawn_local_connection(asio::any_io_executor io, uint64_t id, std::string name,
                                       Socket socket, TransportInbox inbox, bool accepted) {
  auto stream = std::make_shared<Socket>(std::move(socket));
  // The writer runs until every sender of this channel is gone or a write fails.
  auto [transmit_tx, transmit_rx] = base::channel<base::Bytes>(kLocalTxCapacity);
  InterfaceHandle handle{.parent_id = accepted ? std::optional<uint64_t>(kLocalListenerId) : std::nullopt,
                         .name = name,
                         .online = new_flag(true),
                         .transmit = std::move(transmit_tx),
                         .driver_task = {},
                         .id = id,
                         .bitrate = kLocalBitrate,
                         .rx_bytes = new_counter(),
                         .tx_bytes = new_counter(),
                         .can_receive = true,
                         .can_transmit = true,
                         .mtu = kLocalMtu,
                         .mode = InterfaceMode::Full};
  // The reader and the writer use one socket, so they share one strand.
  const auto strand = connection_strand(io);
  // This task is not kept in the handle, so aborting driver_task stops the reader alone.
  base::spawn(strand, run_local_writer(stream, std::move(transmit_rx), handle.online, handle.tx_bytes),
              "local writer");
  // `name` can be moved because the handle took a copy above. The flag and the counter are shared
  // with the handle.
  LocalReader reader{std::move(name), id, std::move(inbox), accepted, handle.online, handle.rx_bytes};
  // Hands over the last local reference to the socket, which then lives until both the reader and
  // the writer have finished.
  handle.driver_task = base::spawn(strand, run_local_reader(std::move(stream), std::move(reader)),
                                   "local reader");
  return handle;
}

}  // namespace rns::iface

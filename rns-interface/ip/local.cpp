/*
 * Opens both ends of a Unix stream socket with direct system calls and hands them to the shared
 * stream code as interfaces. A server goes through listen_at and wraps the listening socket in a
 * LocalStreamAcceptor, while a client goes through connect_to; both form their address with
 * unix_address. A new descriptor stays in a UniqueFd until asio has taken it over, so an early
 * return closes it and a success does not close it twice. Both ends use the same profile, transmit
 * capacity and HDLC framing.
 */
#include "rns-interface/ip/local.hpp"

#include "base/log.hpp"
#include "base/no_throw.hpp"
#include "rns-interface/ip/socket_stream.hpp"
#include "rns-interface/stream_driver.hpp"
#include "rns-interface/unique_fd.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kLocalTarget = "rns_interface::local";
constexpr const char* kPlatformTarget = "rns_interface::local::platform";

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

// Used by client connections directly and by accepted peers through kLocalListener, which holds
// its address. With half_close, losing the last transmit sender shuts the sending side alone, and
// reading goes on until the far end closes.
const ConnectionKind kLocalConnection{
    .log_target = kLocalTarget,
    .read_buffer_size = 8192,
    .count_wire_bytes = true,
    .half_close = true,
    .read_eof = "local read: EOF",
    .read_error = "local read error",
    .write_error = "local write error",
    .peer_gone = "local client disconnected",
    .reader_task = "local reader",
    .writer_task = "local writer",
};

// A peer nobody registered is ended at once: nobody would ever remove it.
const ListenerKind kLocalListener{
    .connection = &kLocalConnection,
    .log_target = kPlatformTarget,
    .accept_error = "local accept error",
    .accepted = "local client connected",
    .registry_closed = "local handle registry closed",
    .abort_unregistered_peer = true,
    .accept_task = "local accept loop",
};

const InterfaceProfile kLocalProfile{kLocalBitrate, kLocalMtu, InterfaceMode::Full};

// The empty check has to come first, as front() on an empty view is undefined.
bool is_abstract(std::string_view socket_path) {
  return !socket_path.empty() && socket_path.front() == '\0';
}

InterfaceError os_error(int error_number) {
  return InterfaceError::io(std::system_category().message(error_number));
}

// The length travels with the address because the kernel tells abstract names apart by it, not by
// a terminator.
struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The socket address of a name. An abstract address is not NUL-terminated and its length
// covers the name exactly; a path carries its terminating NUL.
std::expected<UnixAddress, InterfaceError> unix_address(std::string_view socket_path) {
  // The address starts zeroed. That supplies the leading NUL of an abstract name and the
  // terminating NUL of a path, neither of which is copied below.
  UnixAddress out;
  out.address.sun_family = AF_UNIX;
  constexpr size_t kPathOffset = offsetof(sockaddr_un, sun_path);
  constexpr size_t kPathRoom = sizeof(out.address.sun_path);
  if (is_abstract(socket_path)) {
    const std::string_view name = socket_path.substr(1);
    // On Linux sun_path has 108 bytes and the leading NUL takes one, so a name of 107 bytes just
    // fits and one of 108 is refused.
    if (name.size() > kPathRoom - 1)
      return std::unexpected(InterfaceError::io("abstract socket name must be shorter than SUN_LEN"));
    std::memcpy(out.address.sun_path + 1, name.data(), name.size());
    // For the name "abc" this is the path offset plus 1 plus 3. A larger length would make the
    // zero bytes after the name part of it, and so name another socket.
    out.length = static_cast<socklen_t>(kPathOffset + 1 + name.size());
    return out;
  }
  // An empty path would otherwise be taken by the kernel as an abstract or automatic address.
  if (socket_path.empty()) return std::unexpected(os_error(ENOENT));
  // The kernel reads a path up to its first NUL, so "/a\0b" would silently become "/a".
  if (socket_path.find('\0') != std::string_view::npos)
    return std::unexpected(InterfaceError::io("paths must not contain interior null bytes"));
  // Equality is refused too, to keep one byte for the terminator: the longest path has 107 bytes
  // where sun_path has 108.
  if (socket_path.size() >= kPathRoom)
    return std::unexpected(InterfaceError::io("path must be shorter than SUN_LEN"));
  std::memcpy(out.address.sun_path, socket_path.data(), socket_path.size());
  out.length = static_cast<socklen_t>(kPathOffset + socket_path.size() + 1);
  return out;
}

// Removes the socket file a previous server left behind. Only a socket is removed, so a
// mistyped path never costs the user a regular file; anything else makes the bind fail.
void remove_stale_socket(const std::string& path) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link to a socket is left alone. The result of
  // unlink is not checked, because a file that stays makes the bind fail with its own error.
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
}

std::expected<Acceptor, InterfaceError> listen_at(asio::any_io_executor io,
                                                  const std::string& socket_path) {
  auto address = unix_address(socket_path);
  if (!address) return std::unexpected(address.error());
  // Runs after the address check, so a refused name never touches the file system. No check is
  // made for a live listener: a new server takes the path over, and an earlier one gets no further
  // clients through it. Abstract names have no file to remove.
  if (!is_abstract(socket_path)) remove_stale_socket(socket_path);
  // Non-blocking, so that an accept cannot stall the thread when a pending connection vanishes
  // after the socket was reported ready.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // errno is turned into the error value before the destructor of fd runs, whose close could
  // overwrite it.
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0)
    return std::unexpected(os_error(errno));
  // The kernel clamps the backlog to its own maximum (net.core.somaxconn).
  if (::listen(fd.get(), INT_MAX) != 0) return std::unexpected(os_error(errno));
  Acceptor acceptor(io);
  asio::error_code error;
  // If assign fails, fd still owns the descriptor and closes it. Once it succeeds the acceptor
  // owns it, and release keeps fd from closing it as well.
  acceptor.assign(asio::local::stream_protocol(), fd.get(), error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  fd.release();
  return acceptor;
}

// Connects a new socket synchronously: a Unix socket connect completes at once.
std::expected<Socket, InterfaceError> connect_to(asio::any_io_executor io,
                                                 const std::string& socket_path) {
  auto address = unix_address(socket_path);
  if (!address) return std::unexpected(address.error());
  // Left blocking until connected: a non-blocking Unix connect fails with EAGAIN when the server's
  // backlog is full.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0)
    return std::unexpected(os_error(errno));
  Socket socket(io);
  asio::error_code error;
  socket.assign(asio::local::stream_protocol(), fd.get(), error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  fd.release();
  // The socket owns the descriptor by now, so a failure here closes it through the socket's
  // destructor.
  socket.native_non_blocking(true, error);
  if (error) return std::unexpected(InterfaceError::io(error.message()));
  return socket;
}

// Takes one pending connection, close-on-exec from the start (asio's accept does not set it).
std::expected<Socket, std::error_code> accept_pending(Acceptor& acceptor, asio::any_io_executor io) {
  // The flags take effect within the accept itself, which leaves no moment in which another thread
  // could fork and exec with the descriptor open. The peer's address is not asked for.
  UniqueFd fd(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  Socket socket(io);
  asio::error_code error;
  socket.assign(asio::local::stream_protocol(), fd.get(), error);
  if (error) return std::unexpected(error);
  fd.release();
  return socket;
}

// Errors that mean there was nothing to take this time, or that a signal broke in, and not that
// the listener is broken.
bool is_spurious_wakeup(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again ||
         error == asio::error::interrupted;
}

// Waits for readiness through asio but takes the connection with accept_pending, which sets the
// descriptor flags.
class LocalStreamAcceptor final : public StreamAcceptor {
 public:
  LocalStreamAcceptor(Acceptor acceptor, asio::any_io_executor io)
      : acceptor_(std::move(acceptor)), io_(std::move(io)) {}

  asio::awaitable<std::expected<AcceptedStream, asio::error_code>> accept() override {
    for (;;) {
      auto [wait_error] = co_await acceptor_.async_wait(asio::socket_base::wait_read, base::kNoThrow);
      // Starts out as the wait's error, so a failed wait and a failed accept share the checks
      // below. After a successful wait the next line replaces it.
      std::expected<Socket, std::error_code> accepted = std::unexpected(wait_error);
      if (!wait_error) accepted = accept_pending(acceptor_, io_);
      // Goes back to waiting, so the caller does not see these. Other errors, such as the
      // cancelled wait after close(), are returned.
      if (!accepted && is_spurious_wakeup(accepted.error())) continue;
      if (!accepted) co_return std::unexpected(accepted.error());
      // No remote address is given and the host text stays empty.
      co_return AcceptedStream{make_socket_stream(std::move(*accepted)), std::nullopt, {}};
    }
  }

  // Ends a wait in progress with an error. The socket file of a path stays on disk until a later
  // listen_at on that path removes it.
  void close() override {
    asio::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  Acceptor acceptor_;
  asio::any_io_executor io_;
};

}  // namespace

std::string local_socket_name(std::string_view socket_path) {
  // Writes a backslash and the digit zero in place of the NUL byte, so the text can be logged: a
  // NUL followed by "rns/default", 12 bytes, is shown in 13 characters.
  if (is_abstract(socket_path)) return "\\0" + std::string(socket_path.substr(1));
  return std::string(socket_path);
}

std::expected<InterfaceHandle, InterfaceError> start_local_server(asio::any_io_executor io,
                                                                  LocalServerConfig config) {
  const std::string shown = local_socket_name(config.socket_path);
  BASE_LOG(debug, kPlatformTarget, "local.server.accept", {"name", config.name},
           {"socket_path", shown});
  // The socket is listening before the accept loop is started, so clients can connect as soon as
  // the handle is returned.
  auto acceptor = listen_at(io, config.socket_path);
  if (!acceptor) return std::unexpected(acceptor.error());
  BASE_LOG(info, kPlatformTarget, "local server listening", {"name", config.name}, {"path", shown});

  // The listener has the fixed id, while ids for accepted peers come from the counter moved in
  // here. Listener and peers share one profile.
  ListenerSetup setup{.name = config.name,
                      .id = kLocalListenerId,
                      .profile = kLocalProfile,
                      .peer_profile = kLocalProfile,
                      .peer_tx_capacity = kLocalTxCapacity,
                      .framing = Framing::Hdlc,
                      .ids = std::move(config.next_interface_id),
                      .inbox = std::move(config.inbox),
                      .registry = std::move(config.registry),
                      .max_peers = config.max_peers};
  return start_stream_listener(io, std::make_unique<LocalStreamAcceptor>(std::move(*acceptor), io), kLocalListener,
                               std::move(setup));
}

std::expected<InterfaceHandle, InterfaceError> start_local_client(asio::any_io_executor io,
                                                                  LocalClientConfig config) {
  const std::string shown = local_socket_name(config.socket_path);
  BASE_LOG(debug, kPlatformTarget, "local.client.connect", {"name", config.name},
           {"client_id", config.id}, {"socket_path", shown});
  // A failure returns before any task is started, so there is nothing to stop.
  auto connected = connect_to(io, config.socket_path);
  if (!connected) return std::unexpected(connected.error());
  BASE_LOG(info, kPlatformTarget, "local client connected", {"name", config.name}, {"path", shown});
  // The name is moved only here because the log line above still reads it. This end opened the
  // connection, hence no parent and accepted set to false.
  ConnectionSetup setup{.name = std::move(config.name),
                        .id = config.id,
                        .parent_id = std::nullopt,
                        .profile = kLocalProfile,
                        .tx_capacity = kLocalTxCapacity,
                        .framing = Framing::Hdlc,
                        .accepted = false,
                        .inbox = std::move(config.inbox)};
  return start_stream_connection(io, make_socket_stream(std::move(*connected)), kLocalConnection,
                                 std::move(setup));
}

}  // namespace rns::iface

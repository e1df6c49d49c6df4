// What the journal and syslog appenders share: the connected datagram socket, the program's
// name and the entry buffer (see internal/datagram.h).
#include "quillet/internal/datagram.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include "quillet/internal/coarse_clock.h"

namespace quillet::internal {
namespace {

// How long a send waits for room in a full queue before the entry is dropped: long enough
// for a daemon that is busy writing to catch up, short enough that a stuck one costs a log
// call little.
constexpr int kFullQueueWaitMs = 5;

}  // namespace

DatagramSocket::DatagramSocket(std::string path) : path(std::move(path)) {}

int DatagramSocket::connect(bool peerGone) noexcept {
  // While a missing daemon is not to be asked for again, a line costs no lock.
  if (!peerGone && coarseSecond() < retryAt.load(std::memory_order_relaxed)) return -1;
  try {
    std::lock_guard lock(mu);
    const int published = connected.load(std::memory_order_acquire);
    // Another thread connected while this one waited, and nobody has seen that peer go.
    if (published >= 0 && !peerGone) return published;
    const std::int64_t now = coarseSecond();
    // A daemon that is missing is asked for at most once a second; one that was just seen to
    // go is asked for at once, since it is usually back (a restart) or was replaced.
    if (!peerGone && now < retryAt.load(std::memory_order_relaxed)) return -1;
    connected.store(-1, std::memory_order_release);
    // The next try is put off only once this one failed: threads that come while it is still
    // under way wait for the lock and take its outcome, rather than taking the daemon for
    // missing and dropping their entries.
    const auto missing = [this, now] {
      retryAt.store(now + 1, std::memory_order_relaxed);
      return -1;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return missing();
    std::memcpy(address.sun_path, path.data(), path.size());
    if (!socket) {
      socket.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      // The socket's buffer stays at the system's default: a larger one makes every send
      // dearer, and entries larger than it takes are sent another way.
      if (!socket) return missing();
    }
    // Connecting a datagram socket again only changes its peer, so threads that still send
    // through it meanwhile send to the old peer (and fail) or the new one, never to a stranger.
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return missing();
    }
    connected.store(socket.Get(), std::memory_order_release);
    return socket.Get();
  } catch (...) {
    return -1;  // the lock could not be taken
  }
}

template <class Attempt>
DatagramSocket::Sent DatagramSocket::deliver(const Attempt& attempt) noexcept {
  int fd = connected.load(std::memory_order_acquire);
  if (fd < 0) fd = connect(false);
  bool reconnected = false;
  bool waited = false;
  while (fd >= 0) {
    if (attempt(fd) >= 0) {
      if (fullUntil.load(std::memory_order_relaxed) != 0) [[unlikely]] {
        fullUntil.store(0, std::memory_order_relaxed);
      }
      return Sent::kYes;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN: {
        if (waited) break;
        waited = true;
        // A queue that stayed full through a whole wait is taken as full, and entries are
        // dropped without one, until the next second or until a send gets through: a daemon
        // that stopped reading must not hold every log call for the wait.
        if (coarseSecond() < fullUntil.load(std::memory_order_relaxed)) break;
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, kFullQueueWaitMs) > 0) continue;
        fullUntil.store(coarseSecond() + 1, std::memory_order_relaxed);
        break;
      }
      case EMSGSIZE:
      case ENOBUFS:
        return Sent::kTooLarge;
      case ECONNREFUSED:
      case ECONNRESET:
      case ENOTCONN:
      case ENOENT:
      case EPIPE:
        // The daemon went away (a restart, or a new socket in place of its old one): connect
        // again once, now, and send this entry to whoever answers.
        if (reconnected) break;
        reconnected = true;
        fd = connect(true);
        continue;
      default:
        break;
    }
    break;
  }
  countDrop();
  return Sent::kDropped;
}

bool DatagramSocket::reachable() noexcept {
  return connected.load(std::memory_order_acquire) >= 0 || connect(false) >= 0;
}

DatagramSocket::Sent DatagramSocket::send(const msghdr& message) noexcept {
  return deliver([&message](int fd) { return ::sendmsg(fd, &message, MSG_NOSIGNAL); });
}

DatagramSocket::Sent DatagramSocket::send(std::string_view datagram) noexcept {
  // send(2) of one piece costs the kernel less than sendmsg(2) of the same.
  return deliver(
      [datagram](int fd) { return ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL); });
}

const std::string& programName() {
  static const std::string name = [] {
    // The name the program was started under, as ps shows it; the executable's own name
    // when the C library does not know it.
    if (program_invocation_short_name != nullptr && *program_invocation_short_name != '\0') {
      return std::string(program_invocation_short_name);
    }
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string("quillet");
    const std::string_view exe(path, static_cast<std::size_t>(n));
    return std::string(exe.substr(exe.rfind('/') + 1));
  }();
  return name;
}

std::string& entryBuffer() {
  thread_local std::string buffer;
  if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}

}  // namespace quillet::internal

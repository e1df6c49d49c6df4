// Internal: what the journal and syslog appenders share: the connected datagram socket through
// which they hand their entries to a local daemon, the program's name for an identifier nobody
// configured, and a per-thread buffer to build an entry in. Not installed.
//
// Thread safety: every member of DatagramSocket may be called from any number of threads at
// once. The socket is made once and kept until the object goes, so no thread ever sends on a
// descriptor that another has closed; a daemon that went away is reached again by connecting
// the same socket anew.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "quillet/unique_fd.h"

namespace quillet::internal {

class DatagramSocket {
 public:
  enum class Sent : std::uint8_t {
    kYes,
    kDropped,   // counted in dropped()
    kTooLarge,  // the socket takes no datagram this large; the caller may send it another way
  };

  explicit DatagramSocket(std::string path);
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Sends one datagram. Never blocks for more than a few milliseconds: a daemon whose queue
  // stays full for that long loses the entry, and so does every entry that finds the queue
  // full until the next second or the next entry that gets through, without a wait; one that
  // is missing or gone loses it too, and the socket is connected again (at most once a second)
  // on a later call, or at once when the daemon was seen to go.
  Sent send(const msghdr& message) noexcept;
  Sent send(std::string_view datagram) noexcept;

  // Whether the socket is connected, connecting it first by the rules of send(); for an entry
  // that is dear to build, so that it is not built for nobody.
  bool reachable() noexcept;

  // Entries lost so far (a full queue, no daemon), not counting those sent another way.
  std::uint64_t dropped() const noexcept { return dropCount.load(std::memory_order_relaxed); }
  void countDrop() noexcept { dropCount.fetch_add(1, std::memory_order_relaxed); }

 private:
  // The socket connected to path, or -1 when it is not (and may not yet be tried again).
  int connect(bool peerGone) noexcept;
  // Makes attempt(fd) (a send) until it succeeds or the entry is given up, as send() says.
  template <class Attempt>
  Sent deliver(const Attempt& attempt) noexcept;

  std::string path;
  std::mutex mu;    // serialises making and connecting the socket
  UniqueFd socket;  // made once, under mu; closed only with the object
  // socket's descriptor, published for the send path once it is connected.
  std::atomic<int> connected{-1};
  // The coarse monotonic second before which no new connect is tried.
  std::atomic<std::int64_t> retryAt{0};
  // The coarse monotonic second before which a full queue drops an entry without a wait;
  // 0 once a send got through.
  std::atomic<std::int64_t> fullUntil{0};
  std::atomic<std::uint64_t> dropCount{0};
};

// The program's name as the system shows it, for an identifier nobody configured; read once.
const std::string& programName();

// A buffer of the calling thread for building one entry in; emptied, and let go of when an
// earlier entry made it huge, so that one large message does not pin its memory.
std::string& entryBuffer();

}  // namespace quillet::internal

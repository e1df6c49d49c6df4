// quillet::UniqueFd: the sole owner of a file descriptor, which it closes when it is destroyed
// or reset. Move-only. Used by both libraries and by their hosts for every descriptor they
// hold, so that none leaks on an early return.
//
// Thread safety: none of its own; one UniqueFd is used by one thread at a time, like any
// other value.
#pragma once

#include <utility>

namespace quillet {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int owned) noexcept : fd(owned) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd; }
  explicit operator bool() const noexcept { return fd >= 0; }
  // Closes the held descriptor (if any) and takes newFd.
  void Reset(int newFd = -1) noexcept {
    if (fd >= 0) closeFd(fd);
    fd = newFd;
  }
  // Gives up ownership without closing: the caller now owns the descriptor returned, and
  // ignoring it would leak it.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd, -1); }

 private:
  // close(2), kept out of line so that this header does not bring the system's interface
  // with it.
  static void closeFd(int fd) noexcept;

  int fd = -1;
};

}  // namespace quillet

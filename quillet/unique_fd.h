// quillet::UniqueFd: the sole owner of a file descriptor, which it closes when it is destroyed
// or reset. Move-only. Used by both libraries and by their hosts for every descriptor they
// hold, so that none leaks on an early return.
//
// Thread safety: none of its own; one UniqueFd is used by one thread at a time, like any
// other value.
#pragma once

#include <utility>

namespace quillet {

namespace internal {
// close(2), kept out of line so that this header does not bring the system's interface
// with it.
void closeFd(int fd) noexcept;
}  // namespace internal

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) internal::closeFd(fd_);
    fd_ = fd;
  }
  // Gives up ownership without closing: the caller now owns the descriptor returned, and
  // ignoring it would leak it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace quillet

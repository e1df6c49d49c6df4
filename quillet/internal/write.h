// Internal: the bare write of a line, made the way every appender's write is: straight into
// the kernel from the caller's frame, retried after a signal and after a partial write. Safe
// from any thread; nothing here holds state. Not installed.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace quillet::internal {

// write(2) without a call into the C library: the system call returns straight into the
// caller's frame. Returning through frames that were open across a system call costs a
// mispredicted return for each (the kernel refills the return predictor on its way out), and
// the C library's wrapper would be one more. On failure, -1 with errno set, as write() does.
inline ssize_t sysWrite(int fd, const void* data, std::size_t size) noexcept {
#if defined(__x86_64__)
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(static_cast<long>(SYS_write)), "D"(static_cast<long>(fd)), "S"(data), "d"(size)
               : "rcx", "r11", "memory");
  if (result < 0) [[unlikely]] {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
#else
  return ::write(fd, data, size);
#endif
}

// Hands line to the kernel, retrying after a signal and after a partial write, and returns
// how many of its bytes got there: all of them, or fewer when a write failed (errno tells
// why). Inline: it sits right under every appender's write, where each extra frame costs a
// mispredicted return once the system call is back.
inline std::size_t writeLine(int fd, std::string_view line) {
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // Only a full disk, a file size limit or a signal after some bytes leaves a remainder;
    // the next write either finishes the line or says why it cannot.
    written += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace quillet::internal

// Internal interface shared by the parts of quillet; not installed. The functions here are
// thread-safe; renderLine() hands out a buffer owned by the calling thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <cerrno>

#include <unistd.h>

#include "quillet/quillet.h"

namespace quillet::internal {

// The name of a level number, "Unknown" for a number outside the table.
const char* getLogLevelStr(int level);

// The number of a level name, matched without regard to case; 0 (off) for an unknown name.
int levelOf(std::string_view name);

// Appends the rendered line of logEvent (ending in a line feed) to out.
void formatTo(std::string& out, const LogEvent& logEvent);

// The rendered line as a fresh string.
std::string format(const LogEvent& logEvent);

// The rendered line of logEvent between prefix and suffix, built in a buffer owned by the
// calling thread (so that writing a line allocates nothing); valid until the thread renders
// its next line.
std::string_view renderLine(const LogEvent& logEvent, std::string_view prefix = {},
                            std::string_view suffix = {});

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

// The directory part of a log file's path as written (up to its last "/"): "." for a bare
// file name, "/" for a file in the root. It is not cleaned: "a/../b" walks through "a", so
// "a" must exist for the open to succeed, and a symbolic link before ".." keeps its meaning.
std::string logDirOf(std::string_view path);

std::shared_ptr<LoggerAppender> makeConsoleAppender(const LogAppenderConfig& appenderConfig);
std::shared_ptr<LoggerAppender> makeFileAppender(const LogAppenderConfig& appenderConfig);

}  // namespace quillet::internal

// Helpers shared by the tests that start processes: whole-file reads and a polling wait.
// Header-only, for test programs; nothing here is thread-safe beyond what each call says.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "quillet/quillet.h"

namespace test_support {

using namespace std::chrono_literals;

// Sanitized builds start processes slowly; every wait polls against this.
constexpr auto kDeadline = 30s;

// Files are opened close-on-exec here too, since the tests start processes.
inline std::string readAll(const std::string& path) {
  std::string text;
  quillet::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Polls until done() holds or the deadline passes; returns done()'s last answer.
inline bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace test_support

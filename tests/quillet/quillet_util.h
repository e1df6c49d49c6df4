// Small fixtures for the logging tests: a scratch directory, standard output captured into a
// file, whole-file reads, and a run of a test body in a fresh copy of the test program (the
// logging tables are per process, so tests of the unconfigured state need one).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quillet/quillet.h"

namespace quillet_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillet-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The descriptors of this process that are open on path.
inline std::vector<int> descriptorsOn(const std::string& path) {
  std::vector<int> fds;
  const std::filesystem::path target = std::filesystem::canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == target) {
      fds.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The line a file appender writes for event, as the public renderer gives it.
inline std::string lineOf(const quillet::LogEvent& event) {
  std::string line;
  quillet::FormatLine(line, {event.Category, event.Ts, event.Level, event.Data});
  return line;
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Redirects file descriptor 1 into a scratch file for its lifetime.
class StdoutCapture {
 public:
  StdoutCapture()
      : saved_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)),
        file_(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {
    std::fflush(stdout);
    ::dup2(file_.Get(), STDOUT_FILENO);
  }
  ~StdoutCapture() { restore(); }
  // Everything written to standard output since the capture began; ends the capture.
  std::string take() {
    restore();
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_.Get(), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  void restore() {
    if (!saved_) return;
    std::fflush(stdout);
    ::dup2(saved_.Get(), STDOUT_FILENO);
    saved_.Reset();
  }
  TempDir dir_;  // first: file_ is made inside it
  quillet::UniqueFd saved_;
  quillet::UniqueFd file_;
};

// Runs body in a fresh run of this test program (re-executed, so no table state is
// inherited) and expects it to pass there.
#define IN_FRESH_PROCESS(...)                               \
  do {                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");         \
    auto freshBody = [&] { __VA_ARGS__; };                  \
    EXPECT_EXIT(                                            \
        {                                                   \
          freshBody();                                      \
          std::exit(::testing::Test::HasFailure() ? 1 : 0); \
        },                                                  \
        ::testing::ExitedWithCode(0), "");                  \
  } while (0)

}  // namespace quillet_test

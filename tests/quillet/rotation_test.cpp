// The file appender's "reopen": a file moved or removed under it (logrotate's create mode,
// or by hand) is followed to a new file at the path, with no line lost or torn on the way,
// and only when the option asks for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillet/quillet.h"
#include "quillet/unique_fd.h"
#include "quillet_util.h"

namespace {

namespace fs = std::filesystem;
using quillet::LogAppenderConfig;
using quillet_test::descriptorsOn;
using quillet_test::readLines;
using quillet_test::TempDir;

using Clock = std::chrono::steady_clock;
// Far longer than the second or two the appender takes to follow; only a broken appender
// waits this long.
constexpr auto kDeadline = std::chrono::seconds(20);

bool hasLines(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) && fs::file_size(path, ec) > 0;
}

// The numbers of the lines "<category> : debug - n <number>" of path, in file order; a line
// of any other form fails the test.
std::vector<long> numbersIn(const std::string& path, const std::string& category) {
  std::vector<long> numbers;
  for (const std::string& line : readLines(path)) {
    const std::string prefix = "] " + category + " : debug - n ";
    const std::size_t at = line.find(prefix);
    EXPECT_TRUE(line.starts_with("[") && at == 20) << path << ": " << line;
    if (at != 20) continue;
    numbers.push_back(std::stol(line.substr(at + prefix.size())));
  }
  return numbers;
}

// Lines n 0, n 1, ... go out through logger, one about every millisecond, until done()
// holds after a line; returns the number of the last line.
template <class Done>
long writeUntil(const quillet::Logger& logger, long from, Done done) {
  const auto deadline = Clock::now() + kDeadline;
  long n = from;
  for (;; ++n) {
    logger.Debug("n ", n);
    if (done() || Clock::now() > deadline) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void expectConsecutive(const std::vector<long>& numbers, long first, long last,
                       const std::string& what) {
  ASSERT_FALSE(numbers.empty()) << what;
  EXPECT_EQ(numbers.front(), first) << what;
  EXPECT_EQ(numbers.back(), last) << what;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << what << " at line " << i;
  }
}

// Moved away, the file keeps every line up to the switch and the new one every line after
// it; removed, the lines of the moment before the switch went into the removed file and
// the new one holds every line from the switch on. The factory's option takes a bool or
// the texts "true" and "false", and without it the appender stays with the file it holds.
TEST(FileRotation, FollowsAMovedOrRemovedFileOnlyWhenAskedTo) {
  struct Case {
    const char* name;
    std::any reopen;  // no value: the option is absent
    bool follows;
    bool remove;  // removed instead of moved
  };
  const std::vector<Case> cases = {
      {"bool_moved", true, true, false},
      {"text_moved", std::string("true"), true, false},
      {"bool_removed", true, true, true},
      {"false_text", static_cast<const char*>("false"), false, false},
      {"false_bool", false, false, false},
      {"absent", std::any(), false, false},
  };
  TempDir dir;
  quillet::LoggersConfig config;
  for (const Case& c : cases) {
    LogAppenderConfig appender{"file", {{"file", dir / (std::string(c.name) + ".log")}}};
    if (c.reopen.has_value()) appender.Options["reopen"] = c.reopen;
    config.Appenders[std::string("rot_") + c.name] = appender;
    config.Categories[std::string("rot_") + c.name] = {"debug", {std::string("rot_") + c.name}};
  }
  quillet::Configure(config);

  constexpr long kBefore = 10;
  std::vector<quillet::Logger> loggers;
  for (const Case& c : cases) {
    loggers.push_back(quillet::GetLogger(std::string("rot_") + c.name));
    for (long n = 0; n < kBefore; ++n) loggers.back().Debug("n ", n);
    const std::string path = dir / (std::string(c.name) + ".log");
    if (c.remove) {
      fs::remove(path);
    } else {
      fs::rename(path, path + ".1");
    }
  }
  // Every appender writes on, the same lines, until each that follows has put a line into
  // a new file at its path.
  long last = kBefore - 1;
  {
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
      ++last;
      for (const auto& logger : loggers) logger.Debug("n ", last);
      bool all = true;
      for (const Case& c : cases) {
        if (c.follows && !hasLines(dir / (std::string(c.name) + ".log"))) all = false;
      }
      if (all || Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A few more, which must all go to the new file.
  for (int i = 0; i < 20; ++i) {
    ++last;
    for (const auto& logger : loggers) logger.Debug("n ", last);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".log");
    const std::string category = std::string("rot_") + c.name;
    if (!c.follows) {
      EXPECT_FALSE(fs::exists(path));
      expectConsecutive(numbersIn(path + ".1", category), 0, last, "the moved file");
      continue;
    }
    const std::vector<long> fresh = numbersIn(path, category);
    ASSERT_FALSE(fresh.empty());
    expectConsecutive(fresh, fresh.front(), last, "the new file");
    EXPECT_GE(fresh.front(), kBefore);
    if (!c.remove) {
      expectConsecutive(numbersIn(path + ".1", category), 0, fresh.front() - 1, "the moved file");
      // The old file is let go of, and the new one is held once, close-on-exec.
      EXPECT_TRUE(descriptorsOn(path + ".1").empty());
    }
    const std::vector<int> held = descriptorsOn(path);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(::fcntl(held[0], F_GETFD) & FD_CLOEXEC, 0);
  }
}

// Lines whose stamps say nothing of the time now (events made long before they are handed on,
// or made by hand with the epoch's time) still see a moved file followed within the deadline:
// the look goes by the clock then, not by the lines' times.
TEST(FileRotation, LinesStampedLongAgoStillFollowAMovedFile) {
  TempDir dir;
  const std::string path = dir / "old.log";
  quillet::FileAppender appender(path, true);
  const auto append = [&appender](long n) {
    appender.Append(quillet::LogEvent{"old", quillet::Timestamp{}, quillet::kDebug, {"n ", n}});
  };
  constexpr long kBefore = 10;
  for (long n = 0; n < kBefore; ++n) append(n);
  fs::rename(path, path + ".1");
  long last = kBefore - 1;
  for (const auto deadline = Clock::now() + kDeadline; !hasLines(path) && Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    append(++last);
  }
  for (int i = 0; i < 20; ++i) append(++last);

  const std::vector<long> fresh = numbersIn(path, "old");
  ASSERT_FALSE(fresh.empty()) << "the moved file was not followed";
  expectConsecutive(fresh, fresh.front(), last, "the new file");
  EXPECT_GE(fresh.front(), kBefore);
  expectConsecutive(numbersIn(path + ".1", "old"), 0, fresh.front() - 1, "the moved file");
}

// Threads writing through one appender (and so one descriptor) while its file is moved
// away twice: the three files together hold every line of every thread once, each whole,
// and each thread's lines run from the oldest file to the newest.
TEST(FileRotation, ThreadsWritingThroughTwoRotationsLoseNoLineAndTearNone) {
  TempDir dir;
  const std::string path = dir / "t.log";
  const quillet::Logger logger("threads", quillet::kDebug,
                               {std::make_shared<quillet::FileAppender>(path, true)});
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::vector<long> written(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      long n = 0;
      for (; !stop.load(); ++n) {
        logger.Debug("t", t, " n", n, " ", std::string(static_cast<std::size_t>(n % 50), 'x'));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      written[t] = n;
    });
  }
  const auto waitForLines = [&] {
    const auto deadline = Clock::now() + kDeadline;
    while (!hasLines(path) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return hasLines(path);
  };
  bool followed = waitForLines();
  fs::rename(path, path + ".1");
  followed = followed && waitForLines();
  fs::rename(path, path + ".2");
  followed = followed && waitForLines();
  stop = true;
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(followed);

  // Per thread, the numbers of its lines in each file, oldest file first.
  std::vector<std::vector<std::vector<long>>> seen(kThreads, std::vector<std::vector<long>>(3));
  const std::string files[] = {path + ".1", path + ".2", path};
  for (int f = 0; f < 3; ++f) {
    for (const std::string& line : readLines(files[f])) {
      int t = -1;
      long n = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "[%*[^]]] threads : debug - t%d n%ld", &t, &n), 2)
          << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      const std::string tail =
          " n" + std::to_string(n) + " " + std::string(static_cast<std::size_t>(n % 50), 'x');
      ASSERT_TRUE(line.ends_with(tail)) << line;
      seen[t][f].push_back(n);
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    long next = 0;
    for (int f = 0; f < 3; ++f) {
      for (const long n : seen[t][f]) {
        ASSERT_EQ(n, next) << files[f];
        ++next;
      }
    }
    EXPECT_EQ(next, written[t]);
  }
}

// The working directory of the process, put back when the scope ends.
class WorkingDirectory {
 public:
  WorkingDirectory() : saved_(fs::current_path()) {}
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }

 private:
  fs::path saved_;
};

// A relative path names what it named at the first line: after the process moves to another
// directory, the looks and the reopen after a rotation still go to the first one.
TEST(FileRotation, ARelativePathStaysWithTheDirectoryOfTheFirstLine) {
  TempDir first;
  TempDir later;
  const WorkingDirectory restore;
  fs::current_path(first.path());
  const quillet::Logger logger("rel", quillet::kDebug,
                               {std::make_shared<quillet::FileAppender>("rel.log", true)});
  logger.Debug("n ", 0);
  fs::current_path(later.path());
  fs::rename(first / "rel.log", first / "rel.log.1");
  const long last = writeUntil(logger, 1, [&] { return hasLines(first / "rel.log"); });
  EXPECT_FALSE(fs::exists(later / "rel.log"));
  const std::vector<long> fresh = numbersIn(first / "rel.log", "rel");
  ASSERT_FALSE(fresh.empty()) << "the rotation was not followed in the first directory";
  expectConsecutive(numbersIn(first / "rel.log.1", "rel"), 0, fresh.front() - 1, "the moved file");
  expectConsecutive(fresh, fresh.front(), last, "the new file");
}

// Whoever may write the log's directory could plant something at the path between the move
// and the reopen: the reopen takes only a regular file named by the path itself, so a
// symbolic link or a FIFO gets no line, which go on into the moved file until the path is
// free again; then the appender makes its file and loses nothing on the way.
TEST(FileRotation, AReopenRefusesALinkOrAFifoPlantedAtThePath) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "symbolic link");
    TempDir dir;
    const std::string path = dir / "p.log";
    const std::string victim = dir / "victim";
    const quillet::Logger logger("plant", quillet::kDebug,
                                 {std::make_shared<quillet::FileAppender>(path, true)});
    logger.Debug("n ", 0);
    fs::rename(path, path + ".1");
    quillet::UniqueFd reader;
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      reader.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader);
    } else {
      { std::ofstream create(victim); }
      fs::create_symlink(victim, path);
    }
    // Lines over three seconds: the appender has looked at the path twice at least, and
    // would have followed a file it took by now.
    const auto until = Clock::now() + std::chrono::seconds(3);
    long n = writeUntil(logger, 1, [&] { return Clock::now() > until; });
    if (fifo) {
      char byte;
      EXPECT_LT(::read(reader.Get(), &byte, 1), 1) << "the FIFO got a line";
      reader.Reset();
    } else {
      EXPECT_EQ(fs::file_size(victim), 0u) << "the link was followed";
    }
    fs::remove(path);
    const long last = writeUntil(logger, n + 1, [&] { return hasLines(path); });
    const std::vector<long> fresh = numbersIn(path, "plant");
    ASSERT_FALSE(fresh.empty()) << "the free path was not taken";
    expectConsecutive(numbersIn(path + ".1", "plant"), 0, fresh.front() - 1, "the moved file");
    expectConsecutive(fresh, fresh.front(), last, "the new file");
    EXPECT_GT(fresh.front(), n);
  }
}

}  // namespace

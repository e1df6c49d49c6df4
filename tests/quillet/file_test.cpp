// The file appender: where the file lands, what it holds, and that lines stay whole.
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "quillet/internal/factories.h"
#include "quillet/internal/log_dir.h"
#include "quillet/quillet.h"
#include "quillet_util.h"

namespace {

namespace fs = std::filesystem;
using quillet::FileAppender;
using quillet::LogAppenderConfig;
using quillet::LogEvent;
using quillet_test::descriptorsOn;
using quillet_test::readFile;
using quillet_test::readLines;
using quillet_test::TempDir;

LogEvent event(int level, std::vector<quillet::Value> data) {
  return LogEvent{"file", quillet::Timestamp::Now(), level, std::move(data)};
}

// An event at a fixed moment, whose line the test can render beforehand.
LogEvent fixedEvent(std::vector<quillet::Value> data) {
  using namespace std::chrono;
  return LogEvent{"file", quillet::Timestamp{sys_days{2026y / 3 / 9} + 14h, 0s}, 4,
                  std::move(data)};
}

// Everything a blocking read of fd yields up to end of file.
std::string readToEnd(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Restores the working directory and file-creation mask when a test changed them.
class InDir {
 public:
  explicit InDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(FileAppender, CreatesMissingDirectoriesOnFirstAppendAndKeepsOneHandle) {
  TempDir dir;
  const std::string path = dir / "logs/app/x.log";
  const mode_t oldMask = ::umask(0);
  FileAppender appender(path);
  EXPECT_FALSE(fs::exists(dir / "logs")) << "nothing is touched before the first append";

  appender.Append(event(4, {"one"}));
  appender.Append(event(4, {"two"}));
  ::umask(oldMask);

  EXPECT_EQ(fs::status(dir / "logs").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "logs/app").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] file : debug - one"), std::string::npos);
  EXPECT_NE(lines[1].find("] file : debug - two"), std::string::npos);

  const auto fds = descriptorsOn(path);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fds[0], F_GETFL) & O_APPEND);
}

TEST(FileAppender, AppendsToWhatTheFileHeldAndWritesEveryLevel) {
  TempDir dir;
  const std::string path = dir / "x.log";
  { std::ofstream(path) << "kept\n"; }
  FileAppender appender(path);
  appender.Append(event(0, {"zero"}));
  appender.Append(event(9, {"nine"}));
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "kept");
  EXPECT_NE(lines[1].find(" : off - zero"), std::string::npos);
  EXPECT_NE(lines[2].find(" : Unknown - nine"), std::string::npos);
}

TEST(FileAppender, WritesExactlyTheFormattedLineShortOrLong) {
  TempDir dir;
  const std::string path = dir / "exact.log";
  FileAppender appender(path);
  const std::vector<LogEvent> events = {
      event(4, {"short"}),
      event(4, {}),
      event(4, {"a", std::string(3000, 'z')}),  // longer than any fixed buffer
      event(2, {"n=", 5, 6, true}),
      event(4, {std::string(960, 'r'), "tail"}),   // just inside a 1 KiB buffer
      event(4, {std::string(1000, 'q'), "tail"}),  // just outside it
  };
  std::string expected;
  for (const auto& e : events) {
    expected += quillet_test::lineOf(e);
    appender.Append(e);
  }
  EXPECT_EQ(readFile(path), expected);
}

TEST(FileAppender, RetriesTheOpenUntilTheDirectoryCanBeMade) {
  TempDir dir;
  // A plain file where a directory must go: creation fails even for root.
  { std::ofstream(dir / "blocker") << ""; }
  FileAppender appender(dir / "blocker/sub/x.log");
  appender.Append(event(4, {"lost"}));
  appender.Append(event(4, {"lost too"}));
  fs::remove(dir / "blocker");
  appender.Append(event(4, {"arrives"}));
  appender.Append(event(4, {"arrives too"}));
  const auto lines = readLines(dir / "blocker/sub/x.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("- arrives"), std::string::npos);
  EXPECT_NE(lines[1].find("- arrives too"), std::string::npos);
}

// A file size limit makes a write fail part-way as a full disk does: with SIGXFSZ ignored,
// the write that crosses the limit stores what fits and the next one fails with EFBIG. The
// limit holds for every file of the process, so the appender runs in a child.
TEST(FileAppender, AfterAWriteFailedPartWayTheNextLineStartsAFreshTextLine) {
  const auto& format = quillet_test::lineOf;
  const LogEvent whole = fixedEvent({"whole"});
  const LogEvent cut = fixedEvent({"cut ", std::string(400, 'c')});
  const LogEvent after = fixedEvent({"after"});
  const LogEvent next = fixedEvent({"next"});
  constexpr rlim_t kLimit = 200;
  const std::string expected = format(whole) +
                               format(cut).substr(0, kLimit - format(whole).size()) + "\n" +
                               format(after) + format(next);
  // The time texts of lines that a logger stamps now, not at the fixed moment.
  const auto undated = [](std::string text) {
    for (char& c : text) c = std::isdigit(static_cast<unsigned char>(c)) != 0 ? '0' : c;
    return text;
  };
  // squeeze: the limit leaves room for one byte only, so that just the leading line feed of
  // the next line lands; that already ends the fragment, and no empty line may follow.
  // viaLogger: the same lines through a logger whose only appender this is, which makes the
  // write of the usual line itself.
  const std::vector<std::pair<bool, bool>> runs = {
      {false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& [squeeze, viaLogger] : runs) {
    TempDir dir;
    const std::string path = dir / "full.log";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit saved{};
      ::getrlimit(RLIMIT_FSIZE, &saved);
      const auto limitTo = [&saved](rlim_t bytes) {
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
      };
      const auto appender = std::make_shared<FileAppender>(path);
      const quillet::Logger logger("file", quillet::kDebug, {appender});
      const auto append = [&](const LogEvent& e) {
        if (!viaLogger) return appender->Append(e);
        const auto text = [&e](std::size_t i) { return std::get<std::string>(e.Data[i].Get()); };
        if (e.Data.size() == 1) return logger.Debug(text(0));
        logger.Debug(text(0), text(1));
      };
      limitTo(kLimit);
      append(whole);
      append(cut);                           // torn at the limit
      append(fixedEvent({"nothing fits"}));  // lost whole
      if (squeeze) {
        limitTo(kLimit + 1);
        append(fixedEvent({"squeezed"}));
      }
      ::setrlimit(RLIMIT_FSIZE, &saved);  // space returns
      append(after);
      append(next);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string what =
        std::string(squeeze ? "squeezed" : "plain") + (viaLogger ? ", through a logger" : "");
    if (viaLogger) {
      EXPECT_EQ(undated(readFile(path)), undated(expected)) << what;
    } else {
      EXPECT_EQ(readFile(path), expected) << what;
    }
  }
}

TEST(FileAppender, AFifoWithoutAReaderIsAFailedOpenNotAHang) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FileAppender appender(path);
  auto first = std::async(std::launch::async,
                          [&appender] { appender.Append(fixedEvent({"nobody reads this"})); });
  if (first.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let the stuck open go, so that the test can end.
    quillet::UniqueFd unblock(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    first.wait();
    FAIL() << "opening a FIFO that nobody reads blocked";
  }

  quillet::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  const LogEvent read = fixedEvent({"read"});
  appender.Append(read);  // the open is tried again, and now succeeds
  char buf[256];
  const ssize_t n = ::read(reader.Get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), quillet_test::lineOf(read));

  // Only the open was non-blocking: the appender's writes wait for the reader as usual.
  std::vector<int> fds = descriptorsOn(path);
  std::erase(fds, reader.Get());
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_FALSE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK);
}

TEST(FileAppender, FactoryReadsTheFileOptionRelativeToTheWorkingDirectory) {
  TempDir dir;
  InDir in(dir.path());
  char buffer[] = "b.log";
  ::setenv("QUILLET_TEST_LOG_PATH", "e.log", 1);
  ::unsetenv("QUILLET_TEST_UNSET");
  struct Case {
    const char* name;
    std::map<std::string, std::any> options;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"std::string", {{"file", std::string("s.log")}}, "s.log"},
      {"string_view", {{"file", std::string_view("v.log")}}, "v.log"},
      {"const char*", {{"file", static_cast<const char*>("p.log")}}, "p.log"},
      {"char*", {{"file", static_cast<char*>(buffer)}}, "b.log"},
      {"getenv", {{"file", std::getenv("QUILLET_TEST_LOG_PATH")}}, "e.log"},
      {"filesystem::path", {{"file", fs::path("f.log")}}, "f.log"},
      {"unset getenv", {{"file", std::getenv("QUILLET_TEST_UNSET")}}, "default.log"},
      {"null const char*", {{"file", static_cast<const char*>(nullptr)}}, "default.log"},
      {"absent", {}, "default.log"},
      {"not text", {{"file", 42}}, "default.log"},
  };
  for (const auto& c : cases) {
    auto appender = quillet::internal::makeFileAppender(LogAppenderConfig{"file", c.options});
    EXPECT_FALSE(fs::exists(c.expected)) << c.name;
    appender->Append(event(4, {c.name}));
    EXPECT_NE(readFile(c.expected).find(std::string("- ") + c.name + "\n"), std::string::npos)
        << c.name;
    fs::remove(c.expected);
  }
}

// The option helper that every factory reads its texts with.
TEST(FileAppender, TextOptionsTakeEveryStringLikeValue) {
  char buffer[] = "buffer";
  const std::map<std::string, std::any> options = {
      {"string", std::string("s")},
      {"view", std::string_view("view, not all of it").substr(0, 4)},
      {"literal", "literal"},
      {"buffer", static_cast<char*>(buffer)},
      {"path", fs::path("a/b")},
      {"null", static_cast<char*>(nullptr)},
      {"number", 1},
  };
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"string", "s"}, {"view", "view"},       {"literal", "literal"},   {"buffer", "buffer"},
      {"path", "a/b"}, {"null", std::nullopt}, {"number", std::nullopt}, {"absent", std::nullopt},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(quillet::TextOption(options, key), expected) << key;
  }
}

// The option helper that every factory reads its numbers with: every integer type a caller
// may write, a value within long long's range; not a bool, a character or a text.
TEST(FileAppender, IntegerOptionsTakeEveryIntegerType) {
  const std::map<std::string, std::any> options = {
      {"int", -1},
      {"long", 2L},
      {"long long", -3LL},
      {"unsigned", 4U},
      {"unsigned long", 5UL},
      {"unsigned long long", 6ULL},
      {"too large", static_cast<unsigned long long>(INT64_MAX) + 1},
      {"short", static_cast<short>(-7)},
      {"unsigned short", static_cast<unsigned short>(65535)},
      {"int8_t", static_cast<std::int8_t>(-128)},
      {"uint8_t", static_cast<std::uint8_t>(255)},
      {"bool", true},
      {"char", 'a'},
      {"text", std::string("1")},
  };
  const std::vector<std::pair<const char*, std::optional<long long>>> cases = {
      {"int", -1},
      {"long", 2},
      {"long long", -3},
      {"unsigned", 4},
      {"unsigned long", 5},
      {"unsigned long long", 6},
      {"too large", std::nullopt},
      {"short", -7},
      {"unsigned short", 65535},
      {"int8_t", -128},
      {"uint8_t", 255},
      {"bool", std::nullopt},
      {"char", std::nullopt},
      {"text", std::nullopt},
      {"absent", std::nullopt},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(quillet::IntegerOption(options, key), expected) << key;
  }
}

// However a value or a category tries to start a line of its own, the file gets one text
// line per event: by the logger's direct path, by an event handed to the appender, and for a
// line too long for the thread's buffer.
TEST(FileAppender, EveryEventIsOneTextLineWhateverItHolds) {
  TempDir dir;
  const std::string path = dir / "x.log";
  const auto appender = std::make_shared<FileAppender>(path);
  const std::string forged = "bob\n[2026-12-21 07:00:00] daemon : error - Daemon judge error";
  // What the file shows of it.
  const std::string escaped = "bob\\n[2026-12-21 07:00:00] daemon : error - Daemon judge error";
  const quillet::Logger direct("login", quillet::kDebug, {appender});
  const quillet::Logger category("da\nemon", quillet::kDebug, {appender});
  const quillet::Logger fanned("fan", quillet::kDebug, {appender, appender});
  direct.Info("login failed for ", forged);
  category.Info("x");
  fanned.Info("two\r\ncopies");
  direct.Info(std::string(2000, 'y'), "\n", 1.5);
  appender->Append(event(3, {"a\n\x1b[2Jb"}));

  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), 6u) << readFile(path);
  EXPECT_EQ(lines[0].substr(21), " login : info - login failed for " + escaped);
  EXPECT_EQ(lines[1].substr(21), " da\\nemon : info - x");
  EXPECT_EQ(lines[2].substr(21), " fan : info - two\\r\\ncopies");
  EXPECT_EQ(lines[3], lines[2]);
  EXPECT_EQ(lines[4].substr(21), " login : info - " + std::string(2000, 'y') + "\\n1.5");
  EXPECT_EQ(lines[5].substr(21), " file : info - a\\n\\x1b[2Jb");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.front(), '[');
    EXPECT_EQ(line.find_first_of(std::string("\0\r\x1b\x7f", 4)), std::string::npos) << line;
  }
}

TEST(FileAppender, DirectoryOfThePathIsTakenAsWritten) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"flog.log", "."},          {"/x.log", "/"},        {"//x.log", "/"},
      {"a/../b/x.log", "a/../b"}, {"a//b/./x", "a//b/."}, {"/var/log/x", "/var/log"},
  };
  for (const auto& [path, dir] : cases) {
    EXPECT_EQ(quillet::internal::logDirOf(path), dir) << path;
  }
}

TEST(FileAppender, PathsThroughDotDotOrALinkLandWhereTheKernelResolvesThem) {
  struct Case {
    const char* path;
    const char* lands;   // where the file must be, relative to the scratch directory
    const char* absent;  // what a lexical reading of the path would have made, or nullptr
  };
  const std::vector<Case> cases = {
      {"a/../b/x.log", "b/x.log", nullptr},
      // ln points at t/deep, so ln/.. is t: the directories follow the link, as the open does.
      {"ln/../c/x.log", "t/c/x.log", "c"},
      {"d//e/./f/x.log", "d/e/f/x.log", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "t/deep");
    fs::create_directory_symlink(dir / "t/deep", dir / "ln");
    FileAppender appender(dir / c.path);
    appender.Append(event(4, {"first"}));
    appender.Append(event(4, {"second"}));
    const auto lines = readLines(dir / c.lands);
    ASSERT_EQ(lines.size(), 2u) << c.path;
    EXPECT_NE(lines[1].find("- second"), std::string::npos) << c.path;
    if (c.absent != nullptr) {
      EXPECT_FALSE(fs::exists(dir / c.absent)) << c.path;
    }
  }
}

// Every line of text must be one that some writer wrote, whole.
void expectWholeLines(const std::string& text, std::size_t count, const std::string& pad) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), count);
  for (const auto& line : lines) {
    ASSERT_EQ(line.rfind('['), 0u) << line.substr(0, 80);
    ASSERT_NE(line.find(" - w"), std::string::npos) << line.substr(0, 80);
    ASSERT_EQ(line.substr(line.size() - pad.size()), pad) << line.substr(0, 80);
  }
}

TEST(FileAppender, ThreadsSharingOneAppenderWriteWholeLinesThroughOneHandle) {
  TempDir dir;
  const std::string path = dir / "threads.log";
  FileAppender appender(path);
  const std::string pad(300, 'x');
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) appender.Append(event(4, {"w", t, i, " ", pad}));
    });
  }
  for (auto& thread : threads) thread.join();
  expectWholeLines(readFile(path), kThreads * kEach, pad);
  EXPECT_EQ(descriptorsOn(path).size(), 1u);
}

// A pipe takes a long write in pieces, and another writer's pieces may come between them;
// the appender must keep its own lines apart. Lines longer than the pipe holds also show
// that the writes block while the reader catches up, rather than failing part-way.
TEST(FileAppender, ThreadsWritingLongLinesToAFifoNeverInterleave) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  quillet::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ASSERT_EQ(::fcntl(reader.Get(), F_SETFL, 0), 0);
  // Held until the writers are done, so that the reader does not see the end too early.
  quillet::UniqueFd holder(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(holder);
  auto drained = std::async(std::launch::async, [fd = reader.Get()] { return readToEnd(fd); });

  auto appender = std::make_unique<FileAppender>(path);
  const std::string pad(64 * 1024, 'x');
  constexpr int kThreads = 2;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) appender->Append(event(4, {"w", t, i, " ", pad}));
    });
  }
  for (auto& thread : threads) thread.join();
  appender.reset();
  holder.Reset();
  expectWholeLines(drained.get(), kThreads * kEach, pad);
}

TEST(FileAppender, TwoProcessesAppendingNeverInterleaveInsideALine) {
  TempDir dir;
  const std::string path = dir / "procs.log";
  const std::string pad(5000, 'y');  // longer than a page, so a split would show
  constexpr int kEach = 2000;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileAppender appender(path);
      for (int i = 0; i < kEach; ++i) appender.Append(event(4, {"w", p, i, " ", pad}));
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expectWholeLines(readFile(path), 2 * kEach, pad);
}

TEST(FileAppender, ALineIsInTheFileBeforeTheWriterIsKilled) {
  TempDir dir;
  const std::string path = dir / "killed.log";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  quillet::UniqueFd readEnd(ready[0]);
  quillet::UniqueFd writeEnd(ready[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileAppender appender(path);
    appender.Append(event(4, {"before the kill"}));
    const char byte = 1;
    (void)!::write(writeEnd.Get(), &byte, 1);
    for (;;) ::pause();
  }
  writeEnd.Reset();
  char byte = 0;
  EXPECT_EQ(::read(readEnd.Get(), &byte, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("- before the kill"), std::string::npos);
}

}  // namespace

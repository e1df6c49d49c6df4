// The journal and syslog appenders against the real daemons: a systemd-journald and an
// rsyslogd that this program starts, reads back (journalctl -o json, rsyslog's output file)
// and ends by their own ids.
//
// journald binds the fixed path /run/systemd/journal/socket, so every run of this program
// (each test is one under CTest) first moves into a mount namespace of its own with a fresh
// tmpfs on /run and on /var/log/journal: the daemon and everything it writes live there and
// vanish with the process. rsyslogd listens on a socket in a scratch directory. Both need
// root; without it, or without a daemon's program, a test is skipped, and fails instead when
// TOLVANE_KIT_NO_SKIP is set. What a full or replaced socket does is shown on sockets the
// tests bind themselves, with no daemon and no root.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quillet/quillet.h"
#include "quillet/systemlog.h"
#include "quillet/unique_fd.h"
#include "quillet_util.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillet::UniqueFd;
using quillet_test::TempDir;
using test_support::readAll;
using test_support::waitFor;

constexpr const char* kJournald = "/lib/systemd/systemd-journald";
constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";

// Why this run has no private /run, or empty when it has one.
std::string& namespaceProblem() {
  static std::string problem = "not set up";
  return problem;
}

void setUpNamespace() {
  if (::geteuid() != 0) {
    namespaceProblem() = "needs root";
    return;
  }
  // The daemons are this program's children; whatever they leave is reaped here too.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
      (fs::is_directory("/var/log/journal") &&
       ::mount("tmpfs", "/var/log/journal", "tmpfs", 0, "mode=0755") != 0)) {
    namespaceProblem() = std::string("a private /run: ") + std::strerror(errno);
    return;
  }
  namespaceProblem().clear();
}

// Skips the test for a missing prerequisite, or fails it where every test must run.
#define REQUIRE(condition, reason)                                           \
  do {                                                                       \
    if (!(condition)) {                                                      \
      if (std::getenv("TOLVANE_KIT_NO_SKIP") != nullptr) FAIL() << (reason); \
      GTEST_SKIP() << (reason);                                              \
    }                                                                        \
  } while (0)

// A daemon started by this test and ended by its own id.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> argv) : argv_(std::move(argv)) { start(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { stop(); }

  void start() {
    stop();
    std::vector<char*> args;
    for (std::string& arg : argv_) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }

  // SIGTERM, then SIGKILL when it has not gone in the deadline; always reaped.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + test_support::kDeadline;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
  }

  // Whether it has not ended, looked at without reaping it (an ended child that is not yet
  // reaped would still take a signal).
  bool running() const {
    siginfo_t info{};
    return pid_ > 0 &&
           ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
};

bool isSocket(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The standard output of a shell command.
std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "re"), ::pclose);
  if (!pipe) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

// One journal entry of journalctl -o json: a flat object whose values are strings, numbers,
// null, arrays of byte values (a value that is not printable text) or arrays of those (a field
// given more than once; the first is kept).
using Entry = std::map<std::string, std::string>;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  std::optional<Entry> object() {
    Entry entry;
    if (!eat('{')) return std::nullopt;
    if (eat('}')) return entry;
    do {
      std::string name;
      if (!string(name) || !eat(':')) return std::nullopt;
      std::string value;
      if (!this->value(value)) return std::nullopt;
      entry.emplace(std::move(name), std::move(value));
    } while (eat(','));
    if (!eat('}')) return std::nullopt;
    return entry;
  }

 private:
  bool value(std::string& out) {
    skip();
    if (at_ >= s_.size()) return false;
    if (s_[at_] == '"') return string(out);
    if (s_[at_] == '[') {
      ++at_;
      bool first = true;
      std::string ignored;
      if (eat(']')) return true;
      do {
        skip();
        if (at_ < s_.size() && (s_[at_] == '"' || s_[at_] == '[')) {
          if (!value(first ? out : ignored)) return false;
        } else {
          std::size_t end = at_;
          while (end < s_.size() && std::isdigit(static_cast<unsigned char>(s_[end]))) ++end;
          if (end == at_) return false;
          out += static_cast<char>(std::stoi(std::string(s_.substr(at_, end - at_))));
          at_ = end;
        }
        first = false;
      } while (eat(','));
      return eat(']');
    }
    const std::size_t end = s_.find_first_of(",}]", at_);
    if (end == std::string_view::npos) return false;
    out.assign(s_.substr(at_, end - at_));
    at_ = end;
    return true;
  }

  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (at_ < s_.size() && s_[at_] != '"') {
      char c = s_[at_++];
      if (c == '\\' && at_ < s_.size()) {
        c = s_[at_++];
        switch (c) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case 'r':
            c = '\r';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'u': {
            if (at_ + 4 > s_.size()) return false;
            const long code = std::strtol(std::string(s_.substr(at_, 4)).c_str(), nullptr, 16);
            at_ += 4;
            if (code >= 0x80) return false;  // not needed here
            c = static_cast<char>(code);
            break;
          }
          default:
            break;  // \" \\ \/
        }
      }
      out += c;
    }
    return eat('"');
  }

  bool eat(char c) {
    skip();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void skip() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

// The entries of one identifier, oldest first; extra are further journalctl options.
std::vector<Entry> journalEntries(const std::string& identifier, const std::string& extra = "") {
  run("journalctl --sync 2>/dev/null");
  const std::string out =
      run("journalctl --no-pager -o json --all -t '" + identifier + "' " + extra + " 2>/dev/null");
  std::vector<Entry> entries;
  std::size_t from = 0;
  for (std::size_t end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string_view line = std::string_view(out).substr(from, end - from);
    if (auto entry = JsonReader(line).object()) {
      entries.push_back(std::move(*entry));
    } else {
      ADD_FAILURE() << "journalctl wrote what is not an entry: " << line.substr(0, 300);
    }
  }
  return entries;
}

// The messages of entries, cut short, for a failure's report.
std::string describe(const std::vector<Entry>& entries) {
  std::string text = std::to_string(entries.size()) + " entries:";
  for (const Entry& entry : entries) {
    const auto message = entry.find("MESSAGE");
    text += "\n  ";
    text += message == entry.end() ? "(no message)"
                                   : message->second.substr(0, 60) + " (" +
                                         std::to_string(message->second.size()) + " bytes)";
  }
  return text;
}

// Rounds of a fresh logger (and so a fresh appender) of makeLogger(round) whose first events
// come from threads at the same moment, one event each ("race <round> <thread>"), each round
// against an idle daemon: one that took a first event ("race warm", through a logger of its
// own) and every event of the rounds before, as arrived() tells by counting the events of the
// rounds that have reached it. A round has as many threads as the daemon's socket queues
// datagrams (kThreads at most): a queue that stays full for a few milliseconds may drop by the
// appender's contract, and a daemon that the scheduler keeps off the processor that long is
// no fault of the appender's. A round that does not arrive whole is reported with what did
// arrive, what the appenders dropped and whether the daemon still runs, so that a failure
// tells a lost event from a slow or ended daemon.
constexpr int kThreads = 8;
constexpr int kRounds = 40;

// The datagrams that a local socket's queue holds before a send finds it full: one more than
// the kernel's limit (net.unix.max_dgram_qlen of this network namespace), or kThreads when
// that cannot be read.
int datagramsQueued() {
  const std::string text = readAll("/proc/sys/net/unix/max_dgram_qlen");
  char* end = nullptr;
  const long limit = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || limit < 0) return kThreads;
  return static_cast<int>(std::min<long>(limit + 1, kThreads));
}

struct AtOnce {
  std::uint64_t dropped = 0;  // what the appenders counted as dropped, summed over the rounds
  std::size_t sent = 0;       // the events sent, the first one's included
};

template <class Appender>
AtOnce firstEventsAtOnce(const std::function<quillet::Logger(int)>& makeLogger,
                         const std::function<std::size_t()>& arrived, Daemon& daemon) {
  AtOnce result;
  const int threadCount = datagramsQueued();
  EXPECT_GE(threadCount, 2) << "a socket queue this short leaves no race to test";
  makeLogger(-1).Info("race warm");
  result.sent = 1;
  std::size_t seen = 0;
  const auto whole = [&] { return (seen = arrived()) >= result.sent; };
  if (!waitFor(whole)) {
    ADD_FAILURE() << "the first event never arrived; the daemon "
                  << (daemon.running() ? "still runs" : "has ended");
    return result;
  }
  for (int round = 0; round < kRounds; ++round) {
    const quillet::Logger log = makeLogger(round);
    std::atomic<int> waiting{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
        waiting.fetch_add(1);
        while (!go.load()) {
        }
        log.Info("race ", round, " ", t);
      });
    }
    while (waiting.load() < threadCount) std::this_thread::yield();
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    const auto* appender = dynamic_cast<Appender*>(log.Appenders().at(0).get());
    EXPECT_NE(appender, nullptr) << log.Appenders().at(0)->GetName();
    if (appender != nullptr) result.dropped += appender->Dropped();
    result.sent += static_cast<std::size_t>(threadCount);
    // A round that lost events ends the test: the next would wait for them in vain.
    if (!waitFor(whole)) {
      ADD_FAILURE() << "round " << round << " of " << threadCount << " threads did not arrive "
                    << "whole: " << seen << " of " << result.sent << " events arrived, the "
                    << "appenders dropped " << result.dropped << ", the daemon "
                    << (daemon.running() ? "still runs" : "has ended");
      break;
    }
  }
  return result;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE(namespaceProblem().empty(), "the journal tests: " + namespaceProblem());
    REQUIRE(::access(kJournald, X_OK) == 0, std::string(kJournald) + " is not installed");
    REQUIRE(!run("command -v journalctl").empty(), "journalctl is not installed");
    startJournal();
  }

  void TearDown() override {
    if (journald_) stopJournal();
  }

  void startJournal() {
    // A socket left by an earlier journald would pass for this one's before it is bound.
    ::unlink(quillet::kJournalSocket);
    if (journald_) {
      journald_->start();
    } else {
      journald_ = std::make_unique<Daemon>(std::vector<std::string>{kJournald});
    }
    ASSERT_TRUE(waitFor([] { return isSocket(quillet::kJournalSocket); }))
        << "journald made no socket";
  }

  // Ends journald and waits until its socket is gone, as in a restart.
  void stopJournal() {
    journald_->stop();
    ::unlink(quillet::kJournalSocket);
  }

  // A logger of category that writes to a journal appender configured with options.
  static quillet::Logger journalLogger(const std::string& category,
                                       std::map<std::string, std::any> options) {
    quillet::RegistJournalAppender();
    quillet::LoggersConfig config;
    config.Appenders["journal-" + category] = {"journal", std::move(options)};
    config.Categories[category] = {"trace", {"journal-" + category}};
    quillet::Configure(config);
    return quillet::GetLogger(category);
  }

  // An identifier no other run uses.
  static std::string identifier(const std::string& name) {
    return "quillet-" + name + "-" + std::to_string(::getpid());
  }

  std::unique_ptr<Daemon> journald_;
};

TEST_F(Journal, EachLevelBecomesOneEntryWithItsPriorityAndFields) {
  const std::string id = identifier("fields");
  const quillet::Logger log = journalLogger("net", {{"identifier", id}});
  ASSERT_EQ(log.Appenders().at(0)->GetName(), "journal");
  log.Error("error ", 1);
  log.Warn("warn ", 2);
  log.Info("info ", 3);
  log.Debug("debug ", 4);
  log.Trace("trace ", 5);

  struct Expected {
    const char* message;
    const char* priority;
    const char* level;
  };
  const Expected expected[] = {
      {"error 1", "3", "error"}, {"warn 2", "4", "warn"},   {"info 3", "6", "info"},
      {"debug 4", "7", "debug"}, {"trace 5", "7", "trace"},
  };
  std::vector<Entry> entries;
  ASSERT_TRUE(waitFor([&] { return (entries = journalEntries(id)).size() >= 5; }))
      << describe(entries);
  ASSERT_EQ(entries.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(expected[i].message);
    EXPECT_EQ(entries[i]["MESSAGE"], expected[i].message);
    EXPECT_EQ(entries[i]["PRIORITY"], expected[i].priority);
    EXPECT_EQ(entries[i]["QUILLET_LEVEL"], expected[i].level);
    EXPECT_EQ(entries[i]["QUILLET_CATEGORY"], "net");
    EXPECT_EQ(entries[i]["SYSLOG_IDENTIFIER"], id);
    EXPECT_EQ(entries[i]["_PID"], std::to_string(::getpid()));
    EXPECT_EQ(entries[i].count("CODE_FILE"), 0u);
  }

  // What an administrator filters by: warnings and worse only.
  const std::vector<Entry> warnings = journalEntries(id, "-p warning");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].at("MESSAGE"), "error 1");
  EXPECT_EQ(warnings[1].at("MESSAGE"), "warn 2");
}

TEST_F(Journal, MultiLineBinaryAndHugeMessagesArriveWholeAsOneEntryEach) {
  const std::string id = identifier("shapes");
  // A category with a line feed travels in the length-prefixed form too.
  const quillet::Logger log = journalLogger("two\nlines", {{"identifier", id}});
  const std::string multiLine = "first line\nsecond line\n\tthird, indented";
  const std::string binary = std::string("nul\0byte and \x1b[31m escape", 26);
  std::string huge(1024 * 1024, 'x');
  for (std::size_t i = 0; i < huge.size(); i += 4096) huge[i] = static_cast<char>('a' + i % 26);
  log.Info(multiLine);
  log.Info(binary);
  log.Info(huge);
  log.Info("after the huge one");

  std::vector<Entry> entries;
  ASSERT_TRUE(waitFor([&] { return (entries = journalEntries(id)).size() >= 4; }))
      << describe(entries);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["MESSAGE"], multiLine);
  EXPECT_EQ(entries[0]["QUILLET_CATEGORY"], "two\nlines");
  EXPECT_EQ(entries[1]["MESSAGE"], binary);
  EXPECT_EQ(entries[2]["MESSAGE"].size(), huge.size());
  EXPECT_TRUE(entries[2]["MESSAGE"] == huge) << "the 1 MiB message differs";
  EXPECT_EQ(entries[2]["PRIORITY"], "6");
  EXPECT_EQ(entries[3]["MESSAGE"], "after the huge one");
  const auto* appender = dynamic_cast<quillet::JournalAppender*>(log.Appenders().at(0).get());
  ASSERT_NE(appender, nullptr);
  EXPECT_EQ(appender->Dropped(), 0u);
}

// The longest that one log call may take when the journal is gone: no hang.
constexpr auto kNoHang = 1s;

// Logs numbered lines until one reaches the journal; returns the first number that did, or
// -1 when none did in the deadline. Every call must return quickly.
long logUntilSeen(const quillet::Logger& log, const std::string& id, long from) {
  long seenFrom = -1;
  long n = from;
  std::string last;
  waitFor([&] {
    for (int i = 0; i < 20; ++i, ++n) {
      const auto start = std::chrono::steady_clock::now();
      log.Info("line ", n);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kNoHang);
    }
    for (const Entry& entry : journalEntries(id)) {
      const std::string& message = entry.at("MESSAGE");
      if (message.rfind("line ", 0) != 0) continue;
      const long number = std::stol(message.substr(5));
      if (number >= from) {
        seenFrom = number;
        return true;
      }
    }
    std::this_thread::sleep_for(20ms);
    return false;
  });
  return seenFrom;
}

TEST_F(Journal, LoggingGoesOnThroughARestartAndWithoutAJournal) {
  const std::string id = identifier("restart");
  const quillet::Logger log = journalLogger("restart", {{"identifier", id}});
  ASSERT_GE(logUntilSeen(log, id, 0), 0);

  stopJournal();
  // With nobody listening, calls return at once and the entries are counted as lost.
  const auto* appender = dynamic_cast<quillet::JournalAppender*>(log.Appenders().at(0).get());
  ASSERT_NE(appender, nullptr);
  const std::uint64_t droppedBefore = appender->Dropped();
  for (int i = 0; i < 1000; ++i) {
    const auto start = std::chrono::steady_clock::now();
    log.Info("nobody hears ", i);
    ASSERT_LT(std::chrono::steady_clock::now() - start, kNoHang);
  }
  EXPECT_EQ(appender->Dropped() - droppedBefore, 1000u);

  startJournal();
  EXPECT_GE(logUntilSeen(log, id, 100000), 100000) << "logging did not resume";
}

TEST_F(Journal, AJournalThatWasNeverThereCostsNoHang) {
  const std::string id = identifier("missing");
  TempDir dir;
  const quillet::Logger log =
      journalLogger("missing", {{"identifier", id}, {"socket", dir / "no-journal"}});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) log.Info("lost ", i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * kNoHang);
  const auto* appender = dynamic_cast<quillet::JournalAppender*>(log.Appenders().at(0).get());
  ASSERT_NE(appender, nullptr);
  EXPECT_EQ(appender->Dropped(), 10000u);
  EXPECT_TRUE(journalEntries(id).empty());
}

TEST_F(Journal, ThreadsThatSendTheirFirstEventsAtOnceLoseNone) {
  const std::string id = identifier("race");
  std::vector<Entry> entries;
  const AtOnce atOnce = firstEventsAtOnce<quillet::JournalAppender>(
      [&](int round) {
        return journalLogger("jrace" + std::to_string(round), {{"identifier", id}});
      },
      [&] {
        entries = journalEntries(id);
        return entries.size();
      },
      *journald_);
  EXPECT_EQ(atOnce.dropped, 0u);
  EXPECT_GT(atOnce.sent, std::size_t{kRounds});
  EXPECT_EQ(entries.size(), atOnce.sent) << describe(entries);
}

// An rsyslogd of its own, on a socket in a scratch directory, writing every message as
// "facility.severity tag message" into one file.
class Syslog : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE(::geteuid() == 0, "the syslog tests need root");
    REQUIRE(::access(kRsyslogd, X_OK) == 0, std::string(kRsyslogd) + " is not installed");
    const std::string config = dir_ / "rsyslog.conf";
    FILE* file = std::fopen(config.c_str(), "we");
    ASSERT_NE(file, nullptr);
    std::fprintf(file,
                 "global(workDirectory=\"%s\")\n"
                 "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                 "input(type=\"imuxsock\" Socket=\"%s\" RateLimit.Interval=\"0\")\n"
                 "template(name=\"seen\" type=\"string\"\n"
                 "  string=\"%%syslogfacility-text%%.%%syslogseverity-text%% "
                 "%%syslogtag%%%%msg%%\\n\")\n"
                 "*.* action(type=\"omfile\" file=\"%s\" template=\"seen\")\n",
                 dir_.path().c_str(), socket().c_str(), output().c_str());
    std::fclose(file);
    rsyslogd_ = std::make_unique<Daemon>(
        std::vector<std::string>{kRsyslogd, "-n", "-f", config, "-i", dir_ / "rsyslogd.pid"});
    ASSERT_TRUE(waitFor([&] { return isSocket(socket()); })) << "rsyslogd made no socket";
  }

  std::string socket() const { return dir_ / "log"; }
  std::string output() const { return dir_ / "out.log"; }

  static quillet::Logger syslogLogger(const std::string& category,
                                      std::map<std::string, std::any> options) {
    quillet::RegistSyslogAppender();
    quillet::LoggersConfig config;
    config.Appenders["syslog-" + category] = {"syslog", std::move(options)};
    config.Categories[category] = {"trace", {"syslog-" + category}};
    quillet::Configure(config);
    return quillet::GetLogger(category);
  }

  // The lines of the output that hold text, once there are at least count of them.
  std::vector<std::string> linesWith(const std::string& text, std::size_t count) const {
    std::vector<std::string> found;
    waitFor([&] {
      found.clear();
      for (const std::string& line : quillet_test::readLines(output())) {
        if (line.find(text) != std::string::npos) found.push_back(line);
      }
      return found.size() >= count;
    });
    return found;
  }

  TempDir dir_;
  std::unique_ptr<Daemon> rsyslogd_;
};

TEST_F(Syslog, FacilityAndSeverityFollowTheOptionsAndTheLevel) {
  struct Case {
    std::any facility;
    const char* facilityText;
  };
  const Case cases[] = {
      {std::string("daemon"), "daemon"},
      {"local3", "local3"},
      {17, "local1"},
      {std::string("no such facility"), "user"},
      // Decimal text, as a configuration file or the environment gives it.
      {std::string("3"), "daemon"},
      {"23", "local7"},
      {std::string("0"), "kern"},
      // Neither a known name nor a number from 0 to 23: as if not set.
      {std::string("24"), "user"},
      {std::string("-3"), "user"},
      {std::string("3x"), "user"},
      {std::string(" 3"), "user"},
      {std::string(""), "user"},
      {24, "user"},
  };
  const std::string pid = std::to_string(::getpid());
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.facilityText);
    const std::string category = "cat" + std::to_string(round++);
    const quillet::Logger log = syslogLogger(
        category,
        {{"socket", socket()}, {"identifier", std::string("qtest")}, {"facility", c.facility}});
    log.Error("e ", 1);
    log.Warn("w ", 2);
    log.Info("i ", 3);
    log.Debug("d ", 4);
    log.Trace("t ", 5);
    const std::string f = c.facilityText;
    const std::string tag = " qtest[" + pid + "]: " + category + " : ";
    const std::vector<std::string> lines = linesWith(tag, 5);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], f + ".err" + tag + "error - e 1");
    EXPECT_EQ(lines[1], f + ".warning" + tag + "warn - w 2");
    EXPECT_EQ(lines[2], f + ".info" + tag + "info - i 3");
    EXPECT_EQ(lines[3], f + ".debug" + tag + "debug - d 4");
    EXPECT_EQ(lines[4], f + ".debug" + tag + "trace - t 5");
  }
}

TEST_F(Syslog, ThreadsThatSendTheirFirstEventsAtOnceLoseNone) {
  std::size_t seen = 0;
  const AtOnce atOnce = firstEventsAtOnce<quillet::SyslogAppender>(
      [&](int round) {
        return syslogLogger("srace" + std::to_string(round),
                            {{"socket", socket()}, {"identifier", std::string("qrace")}});
      },
      [&] {
        seen = 0;
        for (const std::string& line : quillet_test::readLines(output())) {
          if (line.find(" : info - race ") != std::string::npos) ++seen;
        }
        return seen;
      },
      *rsyslogd_);
  EXPECT_EQ(atOnce.dropped, 0u);
  EXPECT_GT(atOnce.sent, std::size_t{kRounds});
  EXPECT_EQ(seen, atOnce.sent);
}

TEST_F(Syslog, AnEventStaysOneLineWhateverItsTextHolds) {
  const quillet::Logger log = syslogLogger("forge\nry", {{"socket", socket()}});
  log.Info("login failed for ", "bob\n[2026-12-21 07:00:00] daemon : error - forged");
  const std::vector<std::string> lines = linesWith("login failed", 1);
  ASSERT_EQ(lines.size(), 1u);
  // The program's own name is the default identifier.
  const std::string tag = "user.info " + std::string(program_invocation_short_name) + "[";
  EXPECT_EQ(lines[0].rfind(tag, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("]: forge#012ry : info - login failed for bob#012[2026-12-21 "
                          "07:00:00] daemon : error - forged"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(quillet_test::readLines(output()).size(), 1u);
}

TEST_F(Syslog, LoggingGoesOnThroughARestartAndWithoutADaemon) {
  const quillet::Logger log = syslogLogger(
      "syslog-restart", {{"socket", socket()}, {"identifier", std::string("qrestart")}});
  const auto* appender = dynamic_cast<quillet::SyslogAppender*>(log.Appenders().at(0).get());
  ASSERT_NE(appender, nullptr);
  log.Info("before");
  ASSERT_EQ(linesWith("before", 1).size(), 1u);

  rsyslogd_->stop();
  ::unlink(socket().c_str());
  for (int i = 0; i < 1000; ++i) {
    const auto start = std::chrono::steady_clock::now();
    log.Info("nobody hears ", i);
    ASSERT_LT(std::chrono::steady_clock::now() - start, kNoHang);
  }
  EXPECT_EQ(appender->Dropped(), 1000u);

  rsyslogd_->start();
  ASSERT_TRUE(waitFor([&] { return isSocket(socket()); }));
  bool resumed = false;
  long n = 0;
  waitFor([&] {
    log.Info("after ", n++);
    std::this_thread::sleep_for(10ms);
    return resumed = readAll(output()).find("after ") != std::string::npos;
  });
  EXPECT_TRUE(resumed) << "logging did not resume";
  EXPECT_EQ(readAll(output()).find("nobody hears"), std::string::npos);
}

TEST_F(Syslog, ADaemonThatWasNeverThereCostsNoHang) {
  const quillet::Logger log = syslogLogger("syslog-missing", {{"socket", dir_ / "no-daemon"}});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) log.Info("lost ", i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * kNoHang);
  const auto* appender = dynamic_cast<quillet::SyslogAppender*>(log.Appenders().at(0).get());
  ASSERT_NE(appender, nullptr);
  EXPECT_EQ(appender->Dropped(), 10000u);
}

// The rules of a socket that is there but never read, or that is replaced, shown on a socket
// this test binds itself: no daemon is needed for them.
class BoundSocket {
 public:
  explicit BoundSocket(std::string path) : path_(std::move(path)) { fd_ = bindAt(path_); }

  // A new socket takes the path in one rename and the old one is closed after, as a daemon
  // that restarts at once leaves it: the path never lacks a socket.
  void replace() {
    const std::string fresh = path_ + ".new";
    UniqueFd next = bindAt(fresh);
    ASSERT_EQ(::rename(fresh.c_str(), path_.c_str()), 0) << std::strerror(errno);
    fd_ = std::move(next);
  }

  // Every datagram queued now, read without waiting.
  std::vector<std::string> drain() {
    std::vector<std::string> got;
    for (std::string one; receive(one, 0);) got.push_back(one);
    return got;
  }

  // The next datagram, waited for up to the deadline; empty when none came.
  std::string next() {
    std::string one;
    receive(one, static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(test_support::kDeadline)
                         .count()));
    return one;
  }

 private:
  static UniqueFd bindAt(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << path << ": " << std::strerror(errno);
    return fd;
  }

  bool receive(std::string& out, int timeoutMs) {
    pollfd ready{fd_.Get(), POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1) return false;
    out.resize(64 * 1024);
    const ssize_t n = ::recv(fd_.Get(), out.data(), out.size(), MSG_DONTWAIT);
    if (n < 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
  }

  std::string path_;
  UniqueFd fd_;
};

// Each appender that sends to a socket, made for a socket path, with its count of losses.
struct SocketAppender {
  const char* name;
  std::function<std::shared_ptr<quillet::LoggerAppender>(const std::string&)> make;
  std::function<std::uint64_t(quillet::LoggerAppender&)> dropped;
};

const std::vector<SocketAppender>& socketAppenders() {
  static const std::vector<SocketAppender> appenders = {
      {"journal",
       [](const std::string& socket) {
         return std::make_shared<quillet::JournalAppender>("qsocket", socket);
       },
       [](quillet::LoggerAppender& a) {
         return dynamic_cast<quillet::JournalAppender&>(a).Dropped();
       }},
      {"syslog",
       [](const std::string& socket) {
         return std::make_shared<quillet::SyslogAppender>("qsocket", 1, socket);
       },
       [](quillet::LoggerAppender& a) {
         return dynamic_cast<quillet::SyslogAppender&>(a).Dropped();
       }},
  };
  return appenders;
}

// A daemon that stops reading fills its queue within a few entries. Each entry after that is
// lost, and counted, but only the first of each second waits for room: a wait per entry would
// hold every log call for it.
TEST(SocketRules, ASocketNobodyReadsCostsNoWaitPerEntryAndCountsEveryLoss) {
  constexpr int kEntries = 3000;
  // A 5 ms wait per entry would take 15 s.
  constexpr auto kBound = kEntries * 1ms;
  for (const SocketAppender& kind : socketAppenders()) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    BoundSocket reader(dir / "log");
    const auto appender = kind.make(dir / "log");
    const quillet::Logger log("unread", quillet::kDebug, {appender});
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEntries; ++i) log.Info("unread ", i);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    const std::size_t queued = reader.drain().size();
    EXPECT_LT(queued, static_cast<std::size_t>(kEntries)) << "the queue never filled";
    EXPECT_EQ(kind.dropped(*appender) + queued, static_cast<std::uint64_t>(kEntries));
    // Once there is room again, entries get through at once.
    log.Info("read again");
    EXPECT_NE(reader.next().find("read again"), std::string::npos);
  }
}

// A daemon restarted at once leaves a new socket at the path before the appender notices: the
// entry that finds the old one gone goes to the new one, and nothing is lost.
TEST(SocketRules, ASocketReplacedWithNoGapTakesTheNextEntry) {
  for (const SocketAppender& kind : socketAppenders()) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    BoundSocket reader(dir / "log");
    const auto appender = kind.make(dir / "log");
    const quillet::Logger log("replaced", quillet::kDebug, {appender});
    log.Info("to the first");
    EXPECT_NE(reader.next().find("to the first"), std::string::npos);
    reader.replace();
    log.Info("to the second");
    EXPECT_NE(reader.next().find("to the second"), std::string::npos);
    EXPECT_EQ(kind.dropped(*appender), 0u);
  }
}

// An entry too large for a datagram, with no journal to take it, is one lost entry.
TEST(SocketRules, ALargeEntryWithNoJournalIsLostOnce) {
  TempDir dir;
  const auto appender = std::make_shared<quillet::JournalAppender>("qlarge", dir / "none");
  const quillet::Logger log("large", quillet::kDebug, {appender});
  log.Info(std::string(1024 * 1024, 'x'));
  EXPECT_EQ(appender->Dropped(), 1u);
  log.Info("small");
  EXPECT_EQ(appender->Dropped(), 2u);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: a mount namespace is the whole process's only when it has one.
  setUpNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

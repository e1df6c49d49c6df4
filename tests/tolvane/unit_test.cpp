// Tables for the pure pieces of tolvane: pid-file naming and contents, roles, the t_args
// split, the option parser, the daemon's transitions and the rendering of a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quillet/quillet.h"
#include "tolvane/internal/daemon.h"
#include "tolvane/internal/master.h"
#include "tolvane/internal/pid_file.h"
#include "tolvane/internal/started.h"
#include "tolvane/tolvane.h"
#include "tolvane_fixture.h"

namespace {

using tolvane::internal::Options;

TEST(TolvanePidFile, NameDropsTheLastComponentsExtension) {
  // The cut is at the last dot after the last slash. "agent.tar.gz" therefore loses only ".gz",
  // the dot in "app.d" is left alone, and ".agent" is all extension, which leaves just ".pid".
  const struct {
    const char* program;
    const char* pidFile;
  } cases[] = {
      {"/srv/app/agent", "/srv/app/agent.pid"},
      {"/srv/app/agent.bin", "/srv/app/agent.pid"},
      {"/srv/app.d/agent", "/srv/app.d/agent.pid"},
      {"/srv/app/agent.tar.gz", "/srv/app/agent.tar.pid"},
      {"/srv/app/.agent", "/srv/app/.pid"},
      {"", ".pid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolvane::internal::pidFilePath(c.program), c.pidFile) << c.program;
  }
}

TEST(TolvanePidFile, ContentsReadAsAPlainDecimalNumberOrZero) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/tolvane-unit-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/agent.pid";
  // A leading plus is the one extra accepted. A newline, a space or a minus makes the whole file
  // read as 0, and so does a number one above INT64_MAX, which is not clamped.
  const struct {
    std::optional<std::string> contents;  // none: no file at all
    int64_t pid;
  } cases[] = {
      {"812", 812},
      {"812\n", 0},
      {"+812", 812},
      {"", 0},
      {"-812", 0},
      {"-", 0},
      {" 812", 0},
      {"81x2", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Each row starts without a file, so that the row with no contents does not read what the row
    // before it left.
    std::remove(path.c_str());
    if (c.contents) {
      quillet::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd);
      ASSERT_EQ(write(fd.Get(), c.contents->data(), c.contents->size()),
                static_cast<ssize_t>(c.contents->size()));
    }
    EXPECT_EQ(tolvane::internal::readPidFile(path), c.pid) << c.contents.value_or("(no file)");
  }
  // rmdir removes only an empty directory, so the file goes first.
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(TolvanePidFile, InARuntimeDirectoryOnlyWhereOneIsGivenOrTheProgramsMayNotBeWritten) {
  // A program directory this test may write: the login's runtime directory is then not used.
  char dir[] = "/tmp/tolvane-unit-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string program = std::string(dir) + "/svc";
  // An empty pidFile means that no runtime directory is used. RUNTIME_DIRECTORY may be a
  // colon-separated list, whose first entry is taken ahead of XDG_RUNTIME_DIR, and an empty value
  // counts as none given. The names "", ".." and "a/b" are refused even with a directory given,
  // since none is a plain file name.
  const struct {
    const char* name;
    const char* runtime;  // RUNTIME_DIRECTORY; nullptr: unset
    const char* xdg;      // XDG_RUNTIME_DIR; nullptr: unset
    std::string pidFile;
  } cases[] = {
      {"svc", "/run/svc", nullptr, "/run/svc/svc.pid"},
      {"svc", "/run/a:/run/b", "/run/user/1000", "/run/a/svc.pid"},
      {"svc", "", nullptr, ""},
      {"svc", nullptr, "/run/user/1000", ""},  // the program's directory may be written
      {"svc", nullptr, "run/user/1000", ""},
      {"", "/run/svc", nullptr, ""},
      {"..", "/run/svc", nullptr, ""},
      {"a/b", "/run/svc", nullptr, ""},
  };
  for (const auto& c : cases) {
    // A null char pointer must not be streamed, so an unset variable is shown as "(unset)".
    EXPECT_EQ(tolvane::internal::runtimePidFile(c.name, c.runtime, c.xdg, program), c.pidFile)
        << c.name << " " << (c.runtime ? c.runtime : "(unset)") << " "
        << (c.xdg ? c.xdg : "(unset)");
  }
  rmdir(dir);
}

TEST(TolvanePidFile, OnlyIdsWithinTheKernelsRangeNameAProcess) {
  // 2^22: the largest id the kernel hands out on 64-bit Linux, whatever pid_max says.
  constexpr int64_t kLimit = 4194304;
  // The ids are judged as 64-bit values, before any narrowing to pid_t. Cut to 32 bits, 2^32 would
  // become 0 and INT64_MAX would become -1, which kill() takes as the caller's process group and
  // as every process it may signal.
  const struct {
    int64_t id;
    bool usable;
  } cases[] = {{0, false},     {-1, false},         {INT64_MIN, false},        {1, true},
               {kLimit, true}, {kLimit + 1, false}, {int64_t{1} << 32, false}, {INT64_MAX, false}};
  for (const auto& c : cases) EXPECT_EQ(tolvane::internal::isUsablePid(c.id), c.usable) << c.id;
}

TEST(TolvaneRoles, FollowTheRoleVariable) {
  using tolvane::internal::Role;
  // The match is exact. Unset and empty both mean the master, while any other unknown value, even
  // "t_daemon" with a space after it, gives the task.
  const struct {
    const char* value;  // nullptr: unset
    Role role;
  } cases[] = {
      {nullptr, Role::kMaster}, {"", Role::kMaster},       {"t_daemon", Role::kDaemon},
      {"t_dtask", Role::kTask}, {"T_DAEMON", Role::kTask}, {"t_daemon ", Role::kTask},
      {"x", Role::kTask},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolvane::internal::roleOf(c.value), c.role) << (c.value ? c.value : "(unset)");
  }
}

TEST(TolvaneRoles, AreReadOnceAtStartAndTheMarkersLeaveTheEnvironment) {
  // This test program started without a role: it stays the master whatever the environment
  // says later, and the protocol variables are gone from it.
  EXPECT_EQ(getenv("_tolvane"), nullptr);
  EXPECT_EQ(getenv("t_args"), nullptr);
  setenv("_tolvane", "t_daemon", 1);
  EXPECT_TRUE(tolvane::IsMaster());
  EXPECT_FALSE(tolvane::IsDaemon());
  // Taken out again so that later tests, and programs they start, do not inherit the marker.
  unsetenv("_tolvane");
}

TEST(TolvaneTaskArgs, ArgumentsTravelWholeAndPlainOnesKeepThePlainForm) {
  // Arguments are joined with semicolons, and a backslash goes before each semicolon or backslash
  // inside one. Since the empty value already means no arguments, a single empty argument is
  // written as one lone backslash; two empty ones need no such mark, being ";". In x\\;y the two
  // backslashes are one escaped backslash, so the semicolon after them still separates. Bytes that
  // are not valid UTF-8 pass through unchanged.
  const struct {
    std::vector<std::string> args;
    std::string joined;
  } cases[] = {
      {{}, ""},
      {{"alpha", "beta"}, "alpha;beta"},
      {{"alpha", "", "beta"}, "alpha;;beta"},
      {{"", ""}, ";"},
      {{""}, "\\"},
      {{"", "", ""}, ";;"},
      {{";"}, "\\;"},
      {{"a;b", "c d", ""}, "a\\;b;c d;"},
      {{"C:\\dir"}, "C:\\\\dir"},
      {{"\\"}, "\\\\"},
      {{"\\;"}, "\\\\\\;"},
      {{"x\\", "y"}, "x\\\\;y"},
      {{"-s=", ";;"}, "-s=;\\;\\;"},
      {{"\xff\xfe", "\xc3\x28;"}, "\xff\xfe;\xc3\x28\\;"},
      {{"line\nfeed", "tab\t"}, "line\nfeed;tab\t"},
  };
  for (const auto& c : cases) {
    const std::string row = ::testing::PrintToString(c.args);
    EXPECT_EQ(tolvane::internal::joinArgs(c.args), c.joined) << row;
    // The split starts from the expected text, not from the result of the join, so an error made
    // alike in both directions cannot cancel out.
    EXPECT_EQ(tolvane::internal::splitArgs(c.joined), c.args) << row;
  }
  // Values not made by a join, written by hand: a backslash before another byte, or ending the
  // value, reads as the split says.
  EXPECT_EQ(tolvane::internal::splitArgs("C:\\dir;x"), (std::vector<std::string>{"C:\\dir", "x"}));
  // A lone backslash at the end of a longer value is dropped. It stands for an empty argument only
  // when it is the whole value.
  EXPECT_EQ(tolvane::internal::splitArgs("a\\"), (std::vector<std::string>{"a"}));
}

TEST(TolvaneTaskArgs, SplitAtEverySemicolonKeepingEmptyPieces) {
  // A value with n semicolons gives n + 1 pieces, except that the empty value gives none instead
  // of one empty piece.
  const struct {
    const char* joined;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"alpha", {"alpha"}},
      {"alpha;beta", {"alpha", "beta"}},
      {"alpha;;beta", {"alpha", "", "beta"}},
      {";", {"", ""}},
      {"-s=;x", {"-s=", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tolvane::internal::splitArgs(c.joined), c.args) << c.joined;
}

TEST(TolvaneOptions, ParseLikeTheUserMeetsThem) {
  const std::string usage = tolvane_test::usageOf("./agent");
  using A = Options::Action;
  // Parsing stops at the first argument that is no option, at "-" or at "--", so a "-s" after it
  // is not read. "-s" takes the next argument even if that begins with a dash, the last "-s" wins,
  // and "-s=a=b" is cut at its first equals sign. Messages name an option with one dash however
  // many were typed, but a syntax error repeats the argument whole.
  const struct {
    std::vector<std::string> args;
    A action;
    std::string signal;
    std::string stderrText;  // without the usage text, which follows every message
    int status;
  } cases[] = {
      {{}, A::kRun, "", "", 0},
      {{"-s", "reload"}, A::kRun, "reload", "", 0},
      {{"-s=quit"}, A::kRun, "quit", "", 0},
      {{"--s", "quit"}, A::kRun, "quit", "", 0},
      {{"--s=reload"}, A::kRun, "reload", "", 0},
      {{"-s="}, A::kRun, "", "", 0},
      {{"-s", "-x"}, A::kRun, "-x", "", 0},
      {{"-s", "a", "-s", "b"}, A::kRun, "b", "", 0},
      {{"-s=a=b"}, A::kRun, "a=b", "", 0},
      {{"alpha", "-s", "quit"}, A::kRun, "", "", 0},
      {{"-", "-s", "quit"}, A::kRun, "", "", 0},
      {{"--", "-s", "quit"}, A::kRun, "", "", 0},
      {{"-s", "quit", "--", "-x"}, A::kRun, "quit", "", 0},
      {{"-h"}, A::kHelp, "", "", 0},
      {{"-help"}, A::kHelp, "", "", 0},
      {{"--h"}, A::kHelp, "", "", 0},
      {{"--help"}, A::kHelp, "", "", 0},
      {{"-x"}, A::kError, "", "flag provided but not defined: -x\n", 2},
      {{"--verbose=1"}, A::kError, "", "flag provided but not defined: -verbose\n", 2},
      {{"-s", "quit", "-S"}, A::kError, "", "flag provided but not defined: -S\n", 2},
      {{"-s"}, A::kError, "", "flag needs an argument: -s\n", 2},
      {{"--s"}, A::kError, "", "flag needs an argument: -s\n", 2},
      {{"---s"}, A::kError, "", "bad flag syntax: ---s\n", 2},
      {{"-=x"}, A::kError, "", "bad flag syntax: -=x\n", 2},
      {{"--=x"}, A::kError, "", "bad flag syntax: --=x\n", 2},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets keep apart lists that would otherwise print alike and make empty arguments
    // visible.
    for (const std::string& a : c.args) shown += "[" + a + "]";
    Options got = tolvane::internal::parseOptions("./agent", c.args);
    EXPECT_EQ(got.action, c.action) << shown;
    EXPECT_EQ(got.exitStatus, c.status) << shown;
    // The signal is compared only when the program is to run.
    if (c.action == A::kRun) {
      EXPECT_EQ(got.signal, c.signal) << shown;
      EXPECT_EQ(got.stderrText, "") << shown;
    } else {
      // Help has no message of its own, so its text is the usage alone, with status 0.
      EXPECT_EQ(got.stderrText, c.stderrText + usage) << shown;
    }
  }
}

TEST(TolvaneDaemonStates, NextHoldsEveryTransition) {
  using Daemon = tolvane::internal::Daemon;
  using S = Daemon::State;
  using E = Daemon::Event;
  // The positions in these two arrays index the table below. A new state or event needs its place
  // here and its row or column there: the compiler accepts a short table and fills the missing
  // cells with the enum's zero value.
  constexpr S kStates[] = {S::kNone, S::kRunning, S::kRestart, S::kStopped, S::kEnded, S::kRetry};
  constexpr E kEvents[] = {E::kTaskStarted, E::kHangup,      E::kTerminate,
                           E::kTaskEnded,   E::kStartFailed, E::kRetryDue};
  // A row per state, a column per event, in the orders above. A signal decides whatever the
  // state; a task's end turns only "running" into "ended" (it ended on its own), and a retry
  // falling due turns only "retry" into "restart" (a signal during the wait has decided).
  const S expected[std::size(kStates)][std::size(kEvents)] = {
      // kTaskStarted kHangup     kTerminate   kTaskEnded   kStartFailed kRetryDue
      {S::kRunning, S::kRestart, S::kStopped, S::kNone, S::kRetry, S::kNone},        // kNone
      {S::kRunning, S::kRestart, S::kStopped, S::kEnded, S::kRetry, S::kRunning},    // kRunning
      {S::kRunning, S::kRestart, S::kStopped, S::kRestart, S::kRetry, S::kRestart},  // kRestart
      {S::kRunning, S::kRestart, S::kStopped, S::kStopped, S::kRetry, S::kStopped},  // kStopped
      {S::kRunning, S::kRestart, S::kStopped, S::kEnded, S::kRetry, S::kEnded},      // kEnded
      {S::kRunning, S::kRestart, S::kStopped, S::kRetry, S::kRetry, S::kRestart},    // kRetry
  };
  // All 36 pairs are tried. From kRunning, kTaskEnded gives kEnded, because nobody asked for the
  // stop. From kRestart the same event leaves kRestart in place, so the wish for a new task
  // survives the old one's end.
  for (std::size_t from = 0; from < std::size(kStates); ++from) {
    for (std::size_t event = 0; event < std::size(kEvents); ++event) {
      EXPECT_EQ(Daemon::next(kStates[from], kEvents[event]), expected[from][event])
          << "state " << from << ", event " << event;
    }
  }
}

TEST(TolvaneFailure, RendersAsStepPathAndReason) {
  using tolvane::internal::Failure;
  // A numeric reason is rendered as the system's text for that errno, and a string reason stands
  // as given. A further detail follows in parentheses. An empty path still leaves its space, as in
  // "execve : ", whereas a failure built without a path has none, as in "prctl: ".
  const struct {
    Failure failure;
    std::string text;
  } cases[] = {
      {Failure("open", "/run/x.pid", EACCES), "open /run/x.pid: Permission denied"},
      {Failure("open", "/run/x.pid", "not a regular file"), "open /run/x.pid: not a regular file"},
      {Failure("execve", "/opt/x", E2BIG, "t_args is 9 bytes"),
       "execve /opt/x: Argument list too long (t_args is 9 bytes)"},
      {Failure("execve", "", ENOENT), "execve : No such file or directory"},
      {Failure("prctl", EINVAL), "prctl: Invalid argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.text(), c.text);
}

}  // namespace

// Loggers, the appender registry and configuration.
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "quillet/quillet.h"
#include "quillet_util.h"

namespace {

using quillet::Configure;
using quillet::GetLogger;
using quillet::LogAppenderConfig;
using quillet::LogConfig;
using quillet::LogEvent;
using quillet::LoggersConfig;
using quillet_test::readLines;
using quillet_test::StdoutCapture;
using quillet_test::TempDir;

// Keeps the events it is given; the test reads them back.
class Recorder final : public quillet::LoggerAppender {
 public:
  void Append(LogEvent logEvent) override {
    // ConcurrentLookupsAndLogging appends from several threads at once. The tests read events
    // without this lock, so they must do it after logging has finished.
    std::lock_guard lock(mu);
    events.push_back(std::move(logEvent));
  }
  std::string GetName() override { return "recorder"; }

  std::mutex mu;
  std::vector<LogEvent> events;
};

// Registers a factory under typeName that hands out the given recorder.
void registerRecorder(const std::string& typeName, std::shared_ptr<Recorder> recorder) {
  // The factory holds a shared_ptr and returns that same object on every call, so two configured
  // appenders of this type are one recorder and tests can compare pointers.
  quillet::RegistAppender(typeName, [recorder](const LogAppenderConfig&) { return recorder; });
}

LogAppenderConfig fileAt(const std::string& path) {
  // The first "file" is the appender type, the second is the option key that holds the path.
  return LogAppenderConfig{"file", {{"file", path}}};
}

TEST(Logger, WithoutConfigureEverythingFallsBackToRedConsoleErrors) {
  // Configuration is shared across the process, so the built-in fallback can be observed reliably
  // only where no other test has called Configure.
  IN_FRESH_PROCESS({
    ::unsetenv("NO_COLOR");
    const auto fallback = GetLogger("default");
    EXPECT_EQ(fallback.Category(), "");
    EXPECT_EQ(fallback.Level(), 1);
    ASSERT_EQ(fallback.Appenders().size(), 1u);
    EXPECT_EQ(fallback.Appenders()[0]->GetName(), "console");

    const auto other = GetLogger("other");
    EXPECT_EQ(other.Category(), "other");
    EXPECT_EQ(other.Level(), 1);
    ASSERT_EQ(other.Appenders().size(), 1u);
    EXPECT_EQ(other.Appenders()[0], fallback.Appenders()[0]);

    StdoutCapture capture;
    other.Debug("hidden");
    other.Error("shown ", 1);
    const std::string out = capture.take();
    EXPECT_EQ(out.rfind("\x1b[1;31m[", 0), 0u) << out;
    EXPECT_NE(out.find("] other : error - shown 1\n\x1b[0m"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  });
}

// The first Configure sets no default, so "daemon" gets the built-in level 1. The second sets the
// default to debug, and "daemon" then reports level 4 and writes to the file under its own name. A
// fresh process also keeps this default away from the other tests.
TEST(Logger, UnconfiguredCategoriesFollowTheConfiguredDefault) {
  IN_FRESH_PROCESS({
    TempDir dir;
    LoggersConfig config;
    config.Appenders["f"] = fileAt(dir / "out.log");
    Configure(config);
    EXPECT_EQ(GetLogger("daemon").Level(), 1);

    // "daemon" was not cached by the lookup above, so it follows the new default.
    config.Categories["default"] = LogConfig{"debug", {"f"}};
    Configure(config);
    const auto daemon = GetLogger("daemon");
    EXPECT_EQ(daemon.Category(), "daemon");
    EXPECT_EQ(daemon.Level(), 4);
    daemon.Debug("Starting task new");
    const auto lines = readLines(dir / "out.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] daemon : debug - Starting task new"), std::string::npos);
  });
}

// No lookup happens between the two Configure calls. Finding level 4 and the first recorder
// afterwards therefore shows that Configure itself built the category, not the first GetLogger.
TEST(Logger, ConfiguredCategoryIsBuiltOnceAndKeptAcrossConfigure) {
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  registerRecorder("kept-first", first);
  registerRecorder("kept-second", second);

  LoggersConfig config;
  config.Appenders["kept-a"] = {"kept-first", {}};
  config.Appenders["kept-b"] = {"kept-first", {}};
  config.Categories["kept-cat"] = {"debug", {"kept-a"}};
  Configure(config);

  // The second configuration replaces kept-a, omits kept-b and changes kept-cat.
  LoggersConfig next;
  next.Appenders["kept-a"] = {"kept-second", {}};
  next.Categories["kept-cat"] = {"error", {"kept-a"}};
  // Lists one replaced and one omitted appender, so a single new category shows both outcomes of
  // the second Configure.
  next.Categories["kept-new"] = {"info", {"kept-a", "kept-b"}};
  Configure(next);

  const auto cat = GetLogger("kept-cat");
  EXPECT_EQ(cat.Level(), 4);
  ASSERT_EQ(cat.Appenders().size(), 1u);
  EXPECT_EQ(cat.Appenders()[0], first);

  const auto fresh = GetLogger("kept-new");
  EXPECT_EQ(fresh.Level(), 3);
  ASSERT_EQ(fresh.Appenders().size(), 2u);
  EXPECT_EQ(fresh.Appenders()[0], second);  // replaced under its name
  EXPECT_EQ(fresh.Appenders()[1], first);   // omitted, so still there
}

TEST(Logger, LevelNamesAppenderListsAndUnknownTypes) {
  LoggersConfig config;
  // No factory is registered here for "syslog"; the entry still yields an appender, and it is the
  // console one.
  config.Appenders["odd-syslog"] = {"syslog", {}};
  // These three differ only in letter case and must all give level 4. Their empty appender lists
  // fall back to the console.
  config.Categories["odd-upper"] = {"DEBUG", {}};
  config.Categories["odd-mixed"] = {"Debug", {}};
  config.Categories["odd-lower"] = {"debug", {}};
  // An unrecognised level name gives 0, one below error, and does not make Configure fail.
  config.Categories["odd-verbose"] = {"verbose", {}};
  config.Categories["odd-syslog"] = {"warn", {"odd-syslog"}};
  config.Categories["odd-missing"] = {"warn", {"never-configured", "odd-syslog"}};
  Configure(config);

  for (const char* name : {"odd-upper", "odd-mixed", "odd-lower"}) {
    EXPECT_EQ(GetLogger(name).Level(), 4) << name;
  }
  EXPECT_EQ(GetLogger("odd-verbose").Level(), 0);

  const auto empty = GetLogger("odd-lower");
  ASSERT_EQ(empty.Appenders().size(), 1u);
  EXPECT_EQ(empty.Appenders()[0]->GetName(), "console");

  const auto syslog = GetLogger("odd-syslog");
  ASSERT_EQ(syslog.Appenders().size(), 1u);
  EXPECT_EQ(syslog.Appenders()[0]->GetName(), "console");

  // The name that was never configured is skipped; logging through it is harmless.
  const auto missing = GetLogger("odd-missing");
  ASSERT_EQ(missing.Appenders().size(), 1u);
  // Pointer equality shows that both categories share the one instance built for the name, not a
  // console appender each.
  EXPECT_EQ(missing.Appenders()[0], syslog.Appenders()[0]);
  StdoutCapture capture;
  missing.Warn("still fine");
  EXPECT_NE(capture.take().find("odd-missing : warn - still fine"), std::string::npos);
}

// An event passes when its level number is not above the logger's. With info at 3, levels 3, 2, 1
// and 0 arrive, while debug at 4, trace and 7 are dropped.
TEST(Logger, FiltersByLevelAndFansOutTheSameEventInOrder) {
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  registerRecorder("fan-a", a);
  registerRecorder("fan-b", b);
  LoggersConfig config;
  config.Appenders["fan-a"] = {"fan-a", {}};
  config.Appenders["fan-b"] = {"fan-b", {}};
  config.Categories["fan"] = {"info", {"fan-a", "fan-b"}};
  Configure(config);

  const auto logger = GetLogger("fan");
  logger.Trace("no");
  logger.Debug("no");
  logger.Info("i=", 1);
  logger.Warn("w");
  logger.Error("e");
  logger.log(7, {"no"});
  // Level 0 passes the filter and reaches the recorders, although the console appender writes
  // nothing for it.
  logger.log(0, {"zero"});

  ASSERT_EQ(a->events.size(), 4u);
  ASSERT_EQ(b->events.size(), 4u);
  const std::vector<int> levels = {3, 2, 1, 0};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    EXPECT_EQ(a->events[i].Level, levels[i]);
    EXPECT_EQ(a->events[i].Category, "fan");
    EXPECT_EQ(b->events[i].Level, levels[i]);
    // Equal times show that the event is stamped once before the fan-out; a stamp taken per
    // appender could differ.
    EXPECT_EQ(b->events[i].Ts.Time, a->events[i].Ts.Time);
  }
  // Each argument of Info stays a separate item, not joined text, and the int 1 is stored as a
  // 64-bit integer.
  ASSERT_EQ(a->events[0].Data.size(), 2u);
  EXPECT_EQ(std::get<std::string>(a->events[0].Data[0].Get()), "i=");
  EXPECT_EQ(std::get<std::int64_t>(b->events[0].Data[1].Get()), 1);
}

TEST(Logger, FailingFactoryOrAppenderNeverReachesTheCaller) {
  class Throwing final : public quillet::LoggerAppender {
   public:
    void Append(LogEvent) override { throw std::runtime_error("append"); }
    std::string GetName() override { return "throwing"; }
  };
  auto after = std::make_shared<Recorder>();
  registerRecorder("fail-after", after);
  quillet::RegistAppender("fail-factory",
                          [](const LogAppenderConfig&) -> std::shared_ptr<quillet::LoggerAppender> {
                            throw std::runtime_error("factory");
                          });
  quillet::RegistAppender("fail-append",
                          [](const LogAppenderConfig&) { return std::make_shared<Throwing>(); });
  LoggersConfig config;
  config.Appenders["fail-factory"] = {"fail-factory", {}};
  config.Appenders["fail-append"] = {"fail-append", {}};
  config.Appenders["fail-after"] = {"fail-after", {}};
  // The order matters: the recorder comes last, so it gets the event only if the loop carries on
  // past the throwing appender.
  config.Categories["fail"] = {"debug", {"fail-factory", "fail-append", "fail-after"}};
  ASSERT_NO_THROW(Configure(config));

  const auto logger = GetLogger("fail");
  // The failed factory leaves a console appender in its slot, so the later appenders keep their
  // positions.
  EXPECT_EQ(logger.Appenders()[0]->GetName(), "console");
  // The console appender in the first slot prints the debug line, so the capture keeps it out of
  // the test output.
  StdoutCapture capture;
  EXPECT_NO_THROW(logger.Debug("x"));
  capture.take();
  EXPECT_EQ(after->events.size(), 1u) << "an appender after a throwing one still gets the event";
}

// Eight threads mix logging to one shared recorder, lookups of unconfigured names and factory
// registration, so these paths run against each other.
TEST(Logger, ConcurrentLookupsAndLogging) {
  auto recorder = std::make_shared<Recorder>();
  registerRecorder("conc", recorder);
  LoggersConfig config;
  config.Appenders["conc"] = {"conc", {}};
  config.Categories["conc"] = {"debug", {"conc"}};
  Configure(config);

  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        GetLogger("conc").Debug(t, i);
        // The remainder gives seven names that all threads share, so their lookups collide. Debug
        // is 4 and the fallback level is 1, so nothing is printed.
        GetLogger("conc-unconfigured-" + std::to_string(i % 7)).Debug("filtered");
        // Runs at i = 0, 100, 200, 300 and 400, five times per thread. No appender configured here
        // uses this type, so the null factory only adds contention on the registry.
        if (i % 100 == 0) quillet::RegistAppender("conc-extra", nullptr);
      }
    });
  }
  // Joining first makes the unlocked read of events below safe from races.
  for (auto& thread : threads) thread.join();
  // Expects 8 * 500 = 4000 events; a lost or doubled one would change the count.
  EXPECT_EQ(recorder->events.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace

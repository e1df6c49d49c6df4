// Loggers, the appender registry and configuration.
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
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
using quillet::Value;
using quillet_test::readFile;
using quillet_test::readLines;
using quillet_test::StdoutCapture;
using quillet_test::TempDir;

// Keeps the events it is given; the test reads them back.
class Recorder final : public quillet::LoggerAppender {
 public:
  void Append(LogEvent logEvent) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(logEvent));
  }
  std::string GetName() override { return "recorder"; }

  std::mutex mu;
  std::vector<LogEvent> events;
};

// Registers a factory under typeName that hands out the given recorder.
void registerRecorder(const std::string& typeName, std::shared_ptr<Recorder> recorder) {
  quillet::RegistAppender(typeName, [recorder](const LogAppenderConfig&) { return recorder; });
}

LogAppenderConfig fileAt(const std::string& path) {
  return LogAppenderConfig{"file", {{"file", path}}};
}

TEST(Logger, WithoutConfigureEverythingFallsBackToRedConsoleErrors) {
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
  config.Appenders["odd-syslog"] = {"syslog", {}};
  config.Categories["odd-upper"] = {"DEBUG", {}};
  config.Categories["odd-mixed"] = {"Debug", {}};
  config.Categories["odd-lower"] = {"debug", {}};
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
  EXPECT_EQ(missing.Appenders()[0], syslog.Appenders()[0]);
  StdoutCapture capture;
  missing.Warn("still fine");
  EXPECT_NE(capture.take().find("odd-missing : warn - still fine"), std::string::npos);
}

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
  logger.log(0, {"zero"});

  ASSERT_EQ(a->events.size(), 4u);
  ASSERT_EQ(b->events.size(), 4u);
  const std::vector<int> levels = {3, 2, 1, 0};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    EXPECT_EQ(a->events[i].Level, levels[i]);
    EXPECT_EQ(a->events[i].Category, "fan");
    EXPECT_EQ(b->events[i].Level, levels[i]);
    EXPECT_EQ(b->events[i].Ts.Time, a->events[i].Ts.Time);
  }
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
  config.Categories["fail"] = {"debug", {"fail-factory", "fail-append", "fail-after"}};
  ASSERT_NO_THROW(Configure(config));

  const auto logger = GetLogger("fail");
  EXPECT_EQ(logger.Appenders()[0]->GetName(), "console");
  StdoutCapture capture;
  EXPECT_NO_THROW(logger.Debug("x"));
  capture.take();
  EXPECT_EQ(after->events.size(), 1u) << "an appender after a throwing one still gets the event";
}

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
        GetLogger("conc-unconfigured-" + std::to_string(i % 7)).Debug("filtered");
        if (i % 100 == 0) quillet::RegistAppender("conc-extra", nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(recorder->events.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A logger's values are built in storage that an earlier event of the thread left behind,
// and the built-in appenders give it back once they have written. Whatever the list of
// appenders, every line and every kept event must hold exactly the values of its own call:
// none lost, none left over from the call before, none from another thread.

// The message text of an event with these values, rendered apart from any logger.
std::string messageOf(const std::vector<Value>& data) {
  const std::string line = quillet_test::lineOf(LogEvent{"", {}, 4, data});
  const std::size_t start = line.find(" - ") + 3;
  return line.substr(start, line.size() - 1 - start);
}

// A line without its time text.
std::string untimed(const std::string& line) { return line.substr(line.find(']') + 1); }

TEST(Logger, RecycledValueStorageNeverChangesWhatIsWrittenOrKept) {
  std::vector<Value> huge;  // more values than any spare keeps
  for (int i = 0; i < 100; ++i) huge.emplace_back(i);
  const std::vector<std::vector<Value>> calls = {
      {"a", 1, "b", 2.5},
      huge,
      {"small"},
      {3, 4},
      {},
      {std::string(3000, 'z')},  // longer than the line buffer
      {"n=", 5, std::make_error_code(std::errc::io_error)},
      {"last"},
  };
  // Where the recorder (which keeps every event it is given) stands among the appenders.
  enum class Layout { kFileAlone, kRecorderLast, kRecorderFirst, kTwoFiles };
  for (const Layout layout :
       {Layout::kFileAlone, Layout::kRecorderLast, Layout::kRecorderFirst, Layout::kTwoFiles}) {
    TempDir dir;
    auto file = std::make_shared<quillet::FileAppender>(dir / "a.log");
    auto other = std::make_shared<quillet::FileAppender>(dir / "b.log");
    auto recorder = std::make_shared<Recorder>();
    std::vector<std::shared_ptr<quillet::LoggerAppender>> list;
    switch (layout) {
      case Layout::kFileAlone:
        list = {file};
        break;
      case Layout::kRecorderLast:
        list = {file, recorder};
        break;
      case Layout::kRecorderFirst:
        list = {recorder, file};
        break;
      case Layout::kTwoFiles:
        list = {file, other};
        break;
    }
    const quillet::Logger logger("rc", quillet::kDebug, list);
    std::string expected;
    for (const auto& values : calls) {
      logger.log(quillet::kDebug, values);
      // Values built by the variadic entry points too, in between.
      logger.Info("v", values.size());
      expected += " rc : debug - " + messageOf(values) + "\n";
      expected += " rc : info - v" + std::to_string(values.size()) + "\n";
    }
    const auto layoutName = static_cast<int>(layout);
    for (const std::string& path : {dir / "a.log", dir / "b.log"}) {
      if (path == dir / "b.log" && layout != Layout::kTwoFiles) continue;
      std::string written;
      for (const auto& line : readLines(path)) written += untimed(line) + "\n";
      EXPECT_EQ(written, expected) << layoutName << " " << path;
    }
    if (layout == Layout::kRecorderLast || layout == Layout::kRecorderFirst) {
      ASSERT_EQ(recorder->events.size(), 2 * calls.size()) << layoutName;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(messageOf(recorder->events[2 * i].Data), messageOf(calls[i])) << layoutName;
      }
    }
  }
}

TEST(Logger, ThreadsBuildTheirValuesApart) {
  TempDir dir;
  auto file = std::make_shared<quillet::FileAppender>(dir / "t.log");
  auto recorder = std::make_shared<Recorder>();
  const quillet::Logger direct("direct", quillet::kDebug, {file});
  const quillet::Logger fanned("fanned", quillet::kDebug, {recorder, file});
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Different numbers of values, so that storage of one size meets calls of another.
        if (i % 3 == 0) {
          direct.Debug("t", t, " i", i);
        } else {
          fanned.Debug("t", t, " i", i, " ", std::string(static_cast<std::size_t>(i % 40), 'p'));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::pair<int, int>> seen;
  for (const auto& line : readLines(dir / "t.log")) {
    int t = -1;
    int i = -1;
    char category[16] = {};
    ASSERT_EQ(std::sscanf(untimed(line).c_str(), " %15s : debug - t%d i%d", category, &t, &i), 3)
        << line;
    const std::string pad(static_cast<std::size_t>(i % 40), 'p');
    const std::string tail = " i" + std::to_string(i) + (i % 3 == 0 ? "" : " " + pad);
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    EXPECT_EQ(std::string(category), i % 3 == 0 ? "direct" : "fanned") << line;
    EXPECT_TRUE(seen.emplace(t, i).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(recorder->events.size(), static_cast<std::size_t>(kThreads * (kEach - kEach / 3 - 1)));
  for (const auto& e : recorder->events) ASSERT_EQ(e.Data.size(), 6u);
}

// A logger writes straight through its only file appender's sink; once moved from, it holds none
// and writes nothing, even after the appender is gone with the logger it moved to.
TEST(Logger, AMovedFromLoggerWritesNothing) {
  TempDir dir;
  quillet::Logger from("moved", quillet::kDebug,
                       {std::make_shared<quillet::FileAppender>(dir / "m.log")});
  from.Debug("before");
  {
    const quillet::Logger to(std::move(from));
    to.Debug("moved");
  }
  from.Debug("after");
  quillet::Logger assigned("x", quillet::kDebug, {});
  assigned = std::move(from);
  assigned.Debug("assigned");
  const auto lines = readLines(dir / "m.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("- moved"), std::string::npos);
}

// An appender of one's own that offers the direct path: it counts what reaches it by either
// road, and keeps the lines its sink is given, rendered as a file appender would.
class OwnSink final : public quillet::LoggerAppender, public quillet::LineSink {
 public:
  void Append(LogEvent logEvent) override {
    std::lock_guard lock(mu);
    ++appended;
    quillet::FormatLine(lines, {logEvent.Category, logEvent.Ts, logEvent.Level, logEvent.Data});
  }
  std::string GetName() override { return "own"; }
  quillet::LineSink* GetLineSink() noexcept override { return this; }
  void WriteLine(const quillet::EventView& event) noexcept override {
    std::lock_guard lock(mu);
    ++direct;
    quillet::FormatLine(lines, event);
  }

  std::mutex mu;
  int appended = 0;
  int direct = 0;
  std::string lines;
};

// Wraps another appender and adds nothing per line, so it offers the wrapped one's sink.
class Wrapper final : public quillet::LoggerAppender {
 public:
  explicit Wrapper(std::shared_ptr<quillet::LoggerAppender> inner) : inner_(std::move(inner)) {}
  void Append(LogEvent logEvent) override { inner_->Append(std::move(logEvent)); }
  std::string GetName() override { return "wrapper"; }
  quillet::LineSink* GetLineSink() noexcept override { return inner_->GetLineSink(); }

 private:
  std::shared_ptr<quillet::LoggerAppender> inner_;
};

// A logger whose only appender offers a sink writes through the sink alone, by every entry
// point, with the fields of the call; with another appender beside it, or through a copy of
// the logger, the roads are as they should be.
TEST(Logger, AnAppendersOwnSinkTakesTheDirectPath) {
  auto own = std::make_shared<OwnSink>();
  const quillet::Logger alone("own", quillet::kDebug, {own});
  ASSERT_EQ(alone.Sink(), own.get());
  alone.Debug("n=", 5, " ok");
  alone.log(quillet::kError, {"vector ", 2});
  alone.Trace("filtered");
  const quillet::Logger copy = alone;
  copy.Info();
  EXPECT_EQ(own->direct, 3);
  EXPECT_EQ(own->appended, 0);
  std::string untimedLines;
  for (std::size_t at = 0; at < own->lines.size();) {
    const std::size_t end = own->lines.find('\n', at) + 1;
    untimedLines += untimed(own->lines.substr(at, end - at));
    at = end;
  }
  EXPECT_EQ(untimedLines, " own : debug - n=5 ok\n own : error - vector 2\n own : info - \n");

  // Beside another appender, both are handed the event: the sink its view, the other an event.
  auto recorder = std::make_shared<Recorder>();
  const quillet::Logger two("two", quillet::kDebug, {own, recorder});
  EXPECT_EQ(two.Sink(), nullptr);
  two.Debug("both");
  EXPECT_EQ(own->direct, 4);
  EXPECT_EQ(own->appended, 0);
  EXPECT_EQ(recorder->events.size(), 1u);
}

// An appender of one's own that notes, in a journal shared with others, each event that
// reaches it and by which road, and the view its sink was given; with offersSink false it
// offers none, and every event comes through Append.
class Noting final : public quillet::LoggerAppender, public quillet::LineSink {
 public:
  Noting(std::string name, std::vector<std::string>& journal, bool offersSink)
      : name(std::move(name)), journal(journal), offersSink(offersSink) {}
  void Append(LogEvent logEvent) override {
    journal.push_back(name + " append " + messageOf(logEvent.Data));
  }
  std::string GetName() override { return name; }
  quillet::LineSink* GetLineSink() noexcept override { return offersSink ? this : nullptr; }
  void WriteLine(const quillet::EventView& event) noexcept override {
    journal.push_back(name + " sink " + messageOf({event.Data.begin(), event.Data.end()}));
    data.push_back(event.Data.data());
    times.push_back(event.Ts.Time);
  }

  const std::string name;
  std::vector<std::string>& journal;
  const bool offersSink;
  std::vector<const Value*> data;
  std::vector<std::chrono::system_clock::time_point> times;
};

// However many appenders a logger has, each that offers a sink is given the view of the call
// (the same one, with no event made for it), and each that offers none an event of its own,
// once per call, in list order; by the variadic entry points and by log() alike.
TEST(Logger, EverySinkOfALoggerTakesTheDirectPathAndTheOthersGetEvents) {
  struct Case {
    const char* layout;  // s: an appender with a sink, p: one without
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"ss", {"0 sink n=5", "1 sink n=5", "0 sink v2", "1 sink v2"}},
      {"sp", {"0 sink n=5", "1 append n=5", "0 sink v2", "1 append v2"}},
      {"ps", {"0 append n=5", "1 sink n=5", "0 append v2", "1 sink v2"}},
      {"psp",
       {"0 append n=5", "1 sink n=5", "2 append n=5", "0 append v2", "1 sink v2", "2 append v2"}},
      {"sps",
       {"0 sink n=5", "1 append n=5", "2 sink n=5", "0 sink v2", "1 append v2", "2 sink v2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> journal;
    std::vector<std::shared_ptr<quillet::LoggerAppender>> list;
    std::vector<Noting*> sinks;
    for (const char kind : std::string_view(c.layout)) {
      auto noting = std::make_shared<Noting>(std::to_string(list.size()), journal, kind == 's');
      if (kind == 's') sinks.push_back(noting.get());
      list.push_back(std::move(noting));
    }
    const quillet::Logger logger("many", quillet::kDebug, list);
    EXPECT_EQ(logger.Sink(), nullptr) << c.layout;
    logger.Debug("n=", 5);
    logger.Trace("filtered");
    logger.log(quillet::kInfo, {"v", 2});
    EXPECT_EQ(journal, c.expected) << c.layout;
    // Every sink saw the call's own values and time, the same view as the others.
    for (const Noting* sink : sinks) {
      ASSERT_EQ(sink->data.size(), 2u) << c.layout;
      EXPECT_EQ(sink->data, sinks[0]->data) << c.layout;
      EXPECT_EQ(sink->times, sinks[0]->times) << c.layout;
    }
  }
}

// Two sinks of one logger, counted: both are written to on every call, and neither is handed
// an event, whatever the number of values, by both entry points.
TEST(Logger, TwoSinksOfOneLoggerAreBothWrittenWithNoEventMade) {
  auto first = std::make_shared<OwnSink>();
  auto second = std::make_shared<OwnSink>();
  const quillet::Logger logger("pair", quillet::kDebug, {first, second});
  logger.Info();
  logger.Debug("one");
  logger.Error("n=", 1, " and ", 2.5);
  logger.log(quillet::kWarn, {"vector ", 3});
  for (const auto& sink : {first, second}) {
    EXPECT_EQ(sink->direct, 4);
    EXPECT_EQ(sink->appended, 0);
  }
  EXPECT_EQ(first->lines, second->lines);
  EXPECT_NE(first->lines.find(" pair : error - n=1 and 2.5\n"), std::string::npos) << first->lines;
}

// An appender whose factory and whose GetLineSink log, and call into the registry, is made by
// Configure like any other: neither runs with the registry locked (a deadlock would hold this
// test until the suite's time limit fails it), and its sink is asked for once, when it is made,
// however many loggers take it.
TEST(Logger, AnAppenderThatLogsWhileItIsMadeIsConfiguredWithoutDeadlock) {
  class Chatty final : public quillet::LoggerAppender, public quillet::LineSink {
   public:
    void Append(LogEvent logEvent) override { events.push_back(std::move(logEvent)); }
    std::string GetName() override { return "chatty"; }
    quillet::LineSink* GetLineSink() noexcept override {
      ++asked;
      GetLogger("chatty-notes").Info("asked for the sink");
      quillet::RegistAppender("chatty-unused", nullptr);
      return this;
    }
    void WriteLine(const quillet::EventView& event) noexcept override {
      lines.push_back(messageOf({event.Data.begin(), event.Data.end()}));
    }

    int asked = 0;
    std::vector<LogEvent> events;
    std::vector<std::string> lines;
  };
  auto notes = std::make_shared<Recorder>();
  registerRecorder("chatty-notes", notes);
  LoggersConfig first;
  first.Appenders["chatty-notes"] = {"chatty-notes", {}};
  first.Categories["chatty-notes"] = {"info", {"chatty-notes"}};
  Configure(first);

  auto chatty = std::make_shared<Chatty>();
  quillet::RegistAppender("chatty", [chatty](const LogAppenderConfig&) {
    GetLogger("chatty-notes").Info("making the appender");
    return chatty;
  });
  LoggersConfig config;
  config.Appenders["chatty"] = {"chatty", {}};
  config.Categories["chatty-a"] = {"debug", {"chatty"}};
  config.Categories["chatty-b"] = {"debug", {"chatty", "chatty"}};
  Configure(config);

  GetLogger("chatty-a").Debug("through a");
  GetLogger("chatty-b").Debug("through b");
  EXPECT_EQ(chatty->asked, 1);
  EXPECT_EQ(chatty->lines, (std::vector<std::string>{"through a", "through b", "through b"}));
  EXPECT_TRUE(chatty->events.empty());
  ASSERT_EQ(notes->events.size(), 2u);
  EXPECT_EQ(messageOf(notes->events[0].Data), "making the appender");
  EXPECT_EQ(messageOf(notes->events[1].Data), "asked for the sink");

  // A logger that a host makes itself asks in its constructor, where it may log as well.
  const quillet::Logger own("chatty-own", quillet::kDebug, {chatty});
  EXPECT_EQ(chatty->asked, 2);
  EXPECT_EQ(own.Sink(), chatty.get());
  EXPECT_EQ(notes->events.size(), 3u);
}

// Appenders offer their sinks as documented: the built-in ones do, one without a sink
// keeps the event road, and a wrapper that forwards its inner appender's sink writes
// straight into the file.
TEST(Logger, BuiltInAndWrappedAppendersOfferTheirSinks) {
  TempDir dir;
  auto file = std::make_shared<quillet::FileAppender>(dir / "w.log");
  EXPECT_NE(file->GetLineSink(), nullptr);
  EXPECT_NE(std::make_shared<quillet::ConsoleAppender>()->GetLineSink(), nullptr);

  auto recorder = std::make_shared<Recorder>();
  const quillet::Logger plain("plain", quillet::kDebug, {recorder});
  EXPECT_EQ(plain.Sink(), nullptr);
  plain.Debug("event ", 1);
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(messageOf(recorder->events[0].Data), "event 1");

  const quillet::Logger wrapped("wrapped", quillet::kDebug, {std::make_shared<Wrapper>(file)});
  EXPECT_EQ(wrapped.Sink(), file->GetLineSink());
  wrapped.Debug("through ", 2);
  wrapped.Appenders()[0]->Append(LogEvent{"wrapped", quillet::Timestamp::Now(), 3, {"append"}});
  const auto lines = readLines(dir / "w.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(untimed(lines[0]), " wrapped : debug - through 2");
  EXPECT_EQ(untimed(lines[1]), " wrapped : info - append");
}

// A thread that ends runs the destructors of its thread-local objects, and one of them may
// log after the thread's spare storage is gone.
TEST(Logger, LoggingWhileAThreadEnds) {
  TempDir dir;
  const quillet::Logger logger("end", quillet::kDebug,
                               {std::make_shared<quillet::FileAppender>(dir / "e.log")});
  struct LogsAtExit {
    const quillet::Logger* logger;
    // A floating-point value: the line is made apart from the thread's line buffer.
    ~LogsAtExit() { logger->Debug("at exit ", 2.5); }
  };
  std::thread([&] {
    // Made before the thread's first event, so destroyed after its spare storage.
    thread_local LogsAtExit early{&logger};
    (void)early;
    logger.Debug("running ", 1);
    thread_local LogsAtExit late{&logger};
    (void)late;
  }).join();
  const auto lines = readLines(dir / "e.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(untimed(lines[0]), " end : debug - running 1");
  EXPECT_EQ(untimed(lines[1]), " end : debug - at exit 2.5");
  EXPECT_EQ(untimed(lines[2]), " end : debug - at exit 2.5");
}

}  // namespace

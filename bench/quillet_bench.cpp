// What a log line costs: a filtered call, a line through the file appender (as it is, and
// following rotation), a logger with two appenders (two files; a file and a sink that drops
// the line), the bare write of a ready line (the floor), and, when available, spdlog's file
// logger flushing every line. Each writer appends to its own file in one
// scratch directory; lines per second are the items_per_second column, and the run ends
// with the file appender's rate against the floor's. BM_DurableInTurn takes the durable
// writers in turns within one row, for ratios that the machine's drift does not move. The
// journal and syslog rows are systemlog_bench.cpp's.
//
// The BM_Shared* rows are the same writers with 1, 2, 4 and 8 threads appending to one file
// at once: one file appender, one shared O_APPEND descriptor, one thread-safe spdlog logger.
// They are timed in real time, so that their items_per_second is the lines per second of all
// the threads together, and a table at the end sets the thread counts side by side.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "quillet/quillet.h"
#include "systemlog_bench.h"

#ifdef QUILLET_BENCH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

// Each run starts from an empty file, so that no writer pays for the size (or the dirty
// pages) that another left behind.
std::string freshFile(const char* name) {
  const std::string path = (scratch() / name).string();
  (void)::truncate(path.c_str(), 0);
  return path;
}

void configureOnce() {
  static const bool done = [] {
    quillet::LoggersConfig config;
    config.Appenders["file"] = {"file", {{"file", (scratch() / "quillet.log").string()}}};
    config.Appenders["reopen"] = {
        "file", {{"file", (scratch() / "reopen.log").string()}, {"reopen", true}}};
    config.Appenders["first"] = {"file", {{"file", (scratch() / "first.log").string()}}};
    config.Appenders["second"] = {"file", {{"file", (scratch() / "second.log").string()}}};
    config.Categories["bench"] = {"debug", {"file"}};
    config.Categories["bench-reopen"] = {"debug", {"reopen"}};
    config.Categories["bench-two"] = {"debug", {"first", "second"}};
    config.Categories["quiet"] = {"error", {"file"}};
    quillet::Configure(config);
    return true;
  }();
  (void)done;
}

std::string readyLine() {
  const quillet::Value message("task running");
  std::string line;
  quillet::FormatLine(line, {"bench", quillet::Timestamp::Now(), quillet::kDebug, {&message, 1}});
  return line;
}

void BM_FilteredDebug(benchmark::State& state) {
  configureOnce();
  const quillet::Logger logger = quillet::GetLogger("quiet");
  for (auto _ : state) {
    logger.Debug("task running");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredDebug);

void BM_FileAppender(benchmark::State& state) {
  configureOnce();
  const quillet::Logger logger = quillet::GetLogger("bench");
  freshFile("quillet.log");
  for (auto _ : state) logger.Debug("task running");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileAppender);

// The same with the option that follows rotation: a look at the clock per line, and at the
// path once a second.
void BM_FileAppenderReopen(benchmark::State& state) {
  configureOnce();
  const quillet::Logger logger = quillet::GetLogger("bench-reopen");
  freshFile("reopen.log");
  for (auto _ : state) logger.Debug("task running");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileAppenderReopen);

// One call, two files: each call writes the line twice, so items are calls, not lines.
void BM_TwoFileAppenders(benchmark::State& state) {
  configureOnce();
  const quillet::Logger logger = quillet::GetLogger("bench-two");
  freshFile("first.log");
  freshFile("second.log");
  for (auto _ : state) logger.Debug("task running");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoFileAppenders);

// An appender that offers a sink and drops every line, written against the public interface
// alone: beside a file appender, what a second appender costs a call besides its own work.
class NullSink final : public quillet::LoggerAppender, public quillet::LineSink {
 public:
  void Append(quillet::LogEvent logEvent) override { benchmark::DoNotOptimize(logEvent); }
  std::string GetName() override { return "null"; }
  quillet::LineSink* GetLineSink() noexcept override { return this; }
  void WriteLine(const quillet::EventView& event) noexcept override {
    benchmark::DoNotOptimize(event.Data.data());
  }
};

void BM_FileAndNullSink(benchmark::State& state) {
  const quillet::Logger logger("bench", quillet::kDebug,
                               {std::make_shared<quillet::FileAppender>(freshFile("file-null.log")),
                                std::make_shared<NullSink>()});
  for (auto _ : state) logger.Debug("task running");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileAndNullSink);

void BM_RawWriteFloor(benchmark::State& state) {
  const std::string path = freshFile("raw.log");
  quillet::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  const std::string line = readyLine();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd.Get(), line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteFloor);

#ifdef QUILLET_BENCH_SPDLOG
std::shared_ptr<spdlog::logger> makeSpdlogger(const char* name, const char* file) {
  auto logger = spdlog::basic_logger_mt(name, freshFile(file), /*truncate=*/false);
  logger->set_pattern("[%Y-%m-%d %H:%M:%S] %n : %l - %v");
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

void BM_SpdlogFileFlushEveryLine(benchmark::State& state) {
  auto logger = makeSpdlogger("bench", "spdlog.log");
  for (auto _ : state) logger->debug("task running");
  state.SetItemsProcessed(state.iterations());
  spdlog::drop("bench");
}
BENCHMARK(BM_SpdlogFileFlushEveryLine);
#endif

// The durable writers in turn, a block of lines each, every block timed on its own. A shared
// virtual machine's speed drifts over seconds, by more than the appender's own work; rows run
// one after another each catch a moment of their own, and their ratios move with it. Taken
// in turns a block apart (about half a millisecond), the writers meet the same machine, and the
// ratios of one run are the writers'. The counters are each writer's nanoseconds a line and the
// rates against the floor and spdlog; the writer that goes first changes every round.
constexpr int kTurnBlock = 256;

template <typename Write>
std::int64_t timedBlock(const Write& write) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTurnBlock; ++i) write();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

void BM_DurableInTurn(benchmark::State& state) {
  configureOnce();
  const quillet::Logger appender = quillet::GetLogger("bench");
  const quillet::Logger reopen = quillet::GetLogger("bench-reopen");
  freshFile("quillet.log");
  freshFile("reopen.log");
  const quillet::UniqueFd fd(
      ::open(freshFile("raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  const std::string line = readyLine();
#ifdef QUILLET_BENCH_SPDLOG
  const auto spdlogger = makeSpdlogger("bench-turn", "spdlog-turn.log");
  constexpr int kWriters = 4;
#else
  constexpr int kWriters = 3;
#endif
  std::int64_t spent[4] = {0, 0, 0, 0};  // appender, "reopen", floor, spdlog
  std::int64_t round = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kWriters; ++turn) {
      const int writer = static_cast<int>((round + turn) % kWriters);
      switch (writer) {
        case 0:
          spent[0] += timedBlock([&] { appender.Debug("task running"); });
          break;
        case 1:
          spent[1] += timedBlock([&] { reopen.Debug("task running"); });
          break;
        case 2:
          spent[2] += timedBlock(
              [&] { benchmark::DoNotOptimize(::write(fd.Get(), line.data(), line.size())); });
          break;
#ifdef QUILLET_BENCH_SPDLOG
        case 3:
          spent[3] += timedBlock([&] { spdlogger->debug("task running"); });
          break;
#endif
        default:
          break;
      }
    }
    ++round;
  }
  const double lines = static_cast<double>(round) * kTurnBlock;
  const auto perLine = [&](int writer) { return static_cast<double>(spent[writer]) / lines; };
  state.counters["appender_ns"] = perLine(0);
  state.counters["reopen_ns"] = perLine(1);
  state.counters["floor_ns"] = perLine(2);
  // Rates: a writer's lines per second over the other's, as the rows' ratios are.
  state.counters["appender/floor"] = perLine(2) / perLine(0);
  state.counters["reopen/floor"] = perLine(2) / perLine(1);
#ifdef QUILLET_BENCH_SPDLOG
  state.counters["spdlog_ns"] = perLine(3);
  state.counters["appender/spdlog"] = perLine(3) / perLine(0);
  state.counters["reopen/spdlog"] = perLine(3) / perLine(1);
  state.counters["floor/spdlog"] = perLine(3) / perLine(2);
  spdlog::drop("bench-turn");
#endif
}
BENCHMARK(BM_DurableInTurn);

// What the threads of one BM_Shared* run share. Setup makes it before the threads start and
// Teardown ends it after they have all stopped, so the threads only read it.
struct Shared {
  quillet::UniqueFd fd;
  std::string line;
#ifdef QUILLET_BENCH_SPDLOG
  std::shared_ptr<spdlog::logger> spdlogger;
#endif
};

Shared& shared() {
  static Shared instance;
  return instance;
}

void setThreads(benchmark::internal::Benchmark* b) {
  b->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
}

void sharedAppenderSetup(const benchmark::State&) {
  configureOnce();
  freshFile("quillet.log");
}

void BM_SharedFileAppender(benchmark::State& state) {
  const quillet::Logger logger = quillet::GetLogger("bench");
  for (auto _ : state) logger.Debug("task running");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedFileAppender)->Apply(setThreads)->Setup(sharedAppenderSetup);

void sharedRawSetup(const benchmark::State&) {
  const std::string path = freshFile("raw-shared.log");
  shared().fd.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  shared().line = readyLine();
}

void sharedRawTeardown(const benchmark::State&) { shared().fd.Reset(); }

void BM_SharedRawWrite(benchmark::State& state) {
  const int fd = shared().fd.Get();
  const std::string_view line = shared().line;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedRawWrite)->Apply(setThreads)->Setup(sharedRawSetup)->Teardown(sharedRawTeardown);

#ifdef QUILLET_BENCH_SPDLOG
void sharedSpdlogSetup(const benchmark::State&) {
  shared().spdlogger = makeSpdlogger("bench-shared", "spdlog-shared.log");
}

void sharedSpdlogTeardown(const benchmark::State&) {
  shared().spdlogger.reset();
  spdlog::drop("bench-shared");
}

void BM_SharedSpdlogFlushEveryLine(benchmark::State& state) {
  spdlog::logger& logger = *shared().spdlogger;
  for (auto _ : state) logger.debug("task running");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedSpdlogFlushEveryLine)
    ->Apply(setThreads)
    ->Setup(sharedSpdlogSetup)
    ->Teardown(sharedSpdlogTeardown);
#endif

bool isFileRow(const std::string& name) {
  return name == "BM_FileAppender" || name == "BM_FileAppenderReopen" ||
         name == "BM_TwoFileAppenders" || name == "BM_FileAndNullSink" ||
         name == "BM_RawWriteFloor" || name == "BM_SpdlogFileFlushEveryLine";
}

bool isSystemLogRow(const std::string& name) {
  return name == "BM_JournalAppender" || name == "BM_SpdlogSystemdSink" ||
         name == "BM_SyslogAppender" || name == "BM_SpdlogSyslogSink" || name == "BM_DatagramFloor";
}

// The console report as usual, and the lines per second of the file writers kept for the
// tables at the end.
class ThreadTable : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      if (run.run_name.function_name == "BM_DurableInTurn") {
        keepTurns(run);
        continue;
      }
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      const std::string& name = run.run_name.function_name;
      if (!name.starts_with("BM_Shared") && !isFileRow(name) && !isSystemLogRow(name)) {
        continue;
      }
      Cell& cell = cells_[{name, run.threads}];
      if (run.run_type == Run::RT_Iteration) {
        cell.runs.push_back(rate->second.value);
      } else if (run.aggregate_name == "median") {
        cell.median = rate->second.value;
      }
    }
  }

  // The durable line against the bare write of the same line, from the rows of this run.
  void PrintFloor() const {
    const std::optional<double> floor = find("BM_RawWriteFloor", 1);
    if (!floor) return;
    std::printf("\nOne line, durable, against one write(2) of it ready-made (median rates):\n");
    for (const char* name : {"BM_FileAppender", "BM_FileAppenderReopen", "BM_FileAndNullSink"}) {
      if (const std::optional<double> rate = find(name, 1)) {
        std::printf("  %-22s %8.0f k/s  / floor %8.0f k/s = %.3f\n", name, *rate / 1e3,
                    *floor / 1e3, *rate / *floor);
      }
    }
    // Two files take two writes a call, so their floor is half the one above.
    if (const std::optional<double> rate = find("BM_TwoFileAppenders", 1)) {
      std::printf("  %-22s %8.0f k/s  / floor/2 %6.0f k/s = %.3f\n", "BM_TwoFileAppenders",
                  *rate / 1e3, *floor / 2e3, *rate / (*floor / 2));
    }
    // The same durability through spdlog: its file logger flushing every line.
    const std::optional<double> spdlog = find("BM_SpdlogFileFlushEveryLine", 1);
    if (!spdlog) return;
    std::printf("\nOne line, durable, against spdlog's file logger flushing every line:\n");
    for (const char* name : {"BM_FileAppender", "BM_FileAppenderReopen"}) {
      if (const std::optional<double> rate = find(name, 1)) {
        std::printf("  %-22s %8.0f k/s  / spdlog %7.0f k/s = %.3f\n", name, *rate / 1e3,
                    *spdlog / 1e3, *rate / *spdlog);
      }
    }
  }

  // The same writers taken in turns, from BM_DurableInTurn's counters.
  void PrintTurns() const {
    const char* const rows[][2] = {
        {"appender_ns", "file appender, ns a line"}, {"reopen_ns", "with \"reopen\", ns a line"},
        {"floor_ns", "raw write floor, ns a line"},  {"spdlog_ns", "spdlog, ns a line"},
        {"appender/floor", "appender / floor"},      {"reopen/floor", "\"reopen\" / floor"},
        {"appender/spdlog", "appender / spdlog"},    {"reopen/spdlog", "\"reopen\" / spdlog"},
        {"floor/spdlog", "floor / spdlog"},
    };
    bool first = true;
    for (const auto& [counter, title] : rows) {
      const auto it = turns_.find(counter);
      if (it == turns_.end()) continue;
      const std::optional<double> value = medianOf(it->second);
      if (!value) continue;
      if (first) {
        std::printf(
            "\nOne line, durable, the writers in turn (%d lines each; median of the runs; "
            "ratios of lines per second):\n",
            kTurnBlock);
      }
      first = false;
      std::printf("  %-28s %9.3f\n", title, *value);
    }
  }

  // The journal and syslog appenders against spdlog's sinks and the bare send of an entry.
  void PrintSystemLog() const {
    const char* const pairs[][2] = {
        {"BM_JournalAppender", "BM_SpdlogSystemdSink"},
        {"BM_JournalAppender", "BM_DatagramFloor"},
        {"BM_SyslogAppender", "BM_SpdlogSyslogSink"},
        {"BM_SyslogAppender", "BM_DatagramFloor"},
    };
    bool first = true;
    for (const auto& [ours, other] : pairs) {
      const std::optional<double> rate = find(ours, 1);
      const std::optional<double> against = find(other, 1);
      if (!rate || !against) continue;
      if (first) std::printf("\nEntries into the system's log (median rates):\n");
      first = false;
      std::printf("  %-20s %8.0f k/s  / %-20s %8.0f k/s = %.3f\n", ours, *rate / 1e3, other,
                  *against / 1e3, *rate / *against);
    }
  }

  void PrintTable() const {
    const char* const columns[][2] = {
        {"BM_SharedFileAppender", "file appender"},
        {"BM_SharedRawWrite", "raw write floor"},
        {"BM_SharedSpdlogFlushEveryLine", "spdlog, flush/line"},
    };
    const bool any = std::any_of(cells_.begin(), cells_.end(), [](const auto& cell) {
      return cell.first.first.starts_with("BM_Shared");
    });
    if (!any) return;
    std::printf(
        "\nLines per second of all threads together, one shared file (median of the runs; in "
        "brackets, against the same writer with one thread):\n");
    std::printf("%7s", "threads");
    for (const auto& [name, title] : columns) std::printf("  %-22s", title);
    std::printf("  %15s  %15s\n", "appender/floor", "appender/spdlog");
    for (const int threads : {1, 2, 4, 8}) {
      std::printf("%7d", threads);
      for (const auto& [name, title] : columns) {
        const std::optional<double> rate = find(name, threads);
        const std::optional<double> one = find(name, 1);
        if (!rate) {
          std::printf("  %-22s", "-");
        } else if (!one) {
          std::printf("  %8.0f k/s %9s", *rate / 1e3, "");
        } else {
          std::printf("  %8.0f k/s (%5.2fx)", *rate / 1e3, *rate / *one);
        }
      }
      const std::optional<double> appender = find(columns[0][0], threads);
      for (const char* other : {columns[1][0], columns[2][0]}) {
        const std::optional<double> rate = find(other, threads);
        if (appender && rate) {
          std::printf("  %15.3f", *appender / *rate);
        } else {
          std::printf("  %15s", "-");
        }
      }
      std::printf("\n");
    }
  }

 private:
  struct Cell {
    std::vector<double> runs;
    std::optional<double> median;
  };

  void keepTurns(const Run& run) {
    for (const auto& [counter, value] : run.counters) {
      Cell& cell = turns_[counter];
      if (run.run_type == Run::RT_Iteration) {
        cell.runs.push_back(value.value);
      } else if (run.aggregate_name == "median") {
        cell.median = value.value;
      }
    }
  }

  // The median aggregate when the repetitions gave one, else the median of the runs seen.
  std::optional<double> find(const std::string& name, std::int64_t threads) const {
    const auto it = cells_.find({name, threads});
    if (it == cells_.end()) return std::nullopt;
    return medianOf(it->second);
  }

  static std::optional<double> medianOf(const Cell& cell) {
    if (cell.median) return cell.median;
    if (cell.runs.empty()) return std::nullopt;
    std::vector<double> runs = cell.runs;
    std::sort(runs.begin(), runs.end());
    const std::size_t mid = runs.size() / 2;
    return runs.size() % 2 == 1 ? runs[mid] : (runs[mid - 1] + runs[mid]) / 2;
  }

  std::map<std::pair<std::string, std::int64_t>, Cell> cells_;
  std::map<std::string, Cell> turns_;  // BM_DurableInTurn's counters
};

// A display format other than the console's is left to the library, without the table.
bool consoleFormat(int argc, char** argv) {
  constexpr std::string_view flag = "--benchmark_format=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(flag) && arg.substr(flag.size()) != "console") return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setUpSystemLogBench();
  const bool console = consoleFormat(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (console) {
    ThreadTable table(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                              : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&table);
    table.PrintFloor();
    table.PrintTurns();
    table.PrintSystemLog();
    table.PrintTable();
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}

// What a log line costs: a filtered call, a line through the file appender, the bare write
// of a ready line (the floor), and, when available, spdlog's file logger flushing every line.
// Each writer appends to its own file in one scratch directory; lines per second are the
// items_per_second column.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "quillet/internal.h"
#include "quillet/quillet.h"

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
    config.Categories["bench"] = {"debug", {"file"}};
    config.Categories["quiet"] = {"error", {"file"}};
    quillet::Configure(config);
    return true;
  }();
  (void)done;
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

void BM_RawWriteFloor(benchmark::State& state) {
  const std::string path = freshFile("raw.log");
  quillet::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  const std::string line = quillet::internal::format(
      quillet::LogEvent{"bench", quillet::Timestamp::Now(), quillet::kDebug, {"task running"}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd.get(), line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteFloor);

#ifdef QUILLET_BENCH_SPDLOG
void BM_SpdlogFileFlushEveryLine(benchmark::State& state) {
  auto logger = spdlog::basic_logger_mt("bench", freshFile("spdlog.log"), /*truncate=*/false);
  logger->set_pattern("[%Y-%m-%d %H:%M:%S] %n : %l - %v");
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::trace);
  for (auto _ : state) logger->debug("task running");
  state.SetItemsProcessed(state.iterations());
  spdlog::drop("bench");
}
BENCHMARK(BM_SpdlogFileFlushEveryLine);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}

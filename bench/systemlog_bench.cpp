// What a line into the system's log costs: the journal appender beside spdlog's systemd sink
// (sd_journal_send), and the syslog appender beside spdlog's syslog sink (syslog(3)), each
// sending the same message at info level into a reader thread that drains its socket.
//
// sd_journal_send and syslog(3) know only the fixed paths /run/systemd/journal/socket and
// /dev/log. So that nothing on the host is touched, the benchmark first moves (as root) into
// mount and network namespaces of its own: a tmpfs on /run, a tmpfs on /dev holding the usual
// devices and the reader's /dev/log, and a datagram queue of 1024 entries (a namespace's own
// net.unix.max_dgram_qlen) so that neither writer waits for the reader's scheduling. Every
// writer sends to the same reader sockets there. Without root the quillet rows send to sockets
// in a scratch directory and the spdlog rows are skipped, saying why.
//
// Rows are timed in real time; items_per_second is entries per second, and the counter
// "dropped" is the entries an appender gave up on (it must be 0 for a fair row).
#include "systemlog_bench.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "quillet/quillet.h"
#include "quillet/systemlog.h"

#ifdef QUILLET_BENCH_SPDLOG
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>
#ifdef QUILLET_BENCH_SYSTEMD
#include <spdlog/sinks/systemd_sink.h>
#endif
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* kMessage = "task running";

// Why the fixed paths are not ours, or empty when they are.
std::string& namespaceProblem() {
  static std::string problem = "not set up";
  return problem;
}

std::string journalPath() {
  return namespaceProblem().empty() ? quillet::kJournalSocket : "/tmp/quillet-bench-journal";
}
std::string syslogPath() {
  return namespaceProblem().empty() ? quillet::kSyslogSocket : "/tmp/quillet-bench-log";
}

// Mounts a tmpfs on /dev that holds the devices a program expects, taken from the old /dev.
bool privateDev() {
  const quillet::UniqueFd old(::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!old || ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return false;
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string target = std::string("/dev/") + name;
    const std::string source = "/proc/self/fd/" + std::to_string(old.Get()) + "/" + name;
    quillet::UniqueFd made(::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    if (made) ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
  }
  return true;
}

// A reader bound at path that receives and throws away every datagram until stopped.
class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    const int buffer = 64 * 1024 * 1024;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error_ = "bind " + path_ + ": " + std::strerror(errno);
      return;
    }
    ::chmod(path_.c_str(), 0666);
    thread_ = std::thread([this] { drain(); });
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }
  const std::string& error() const { return error_; }
  std::uint64_t received() const { return received_.load(); }

 private:
  void drain() {
    constexpr int kBatch = 64;
    static constexpr std::size_t kSize = 2048;
    std::vector<char> buffers(kBatch * kSize);
    mmsghdr messages[kBatch];
    iovec pieces[kBatch];
    // It spins rather than sleeps, as a daemon under steady load does: a writer then pays for
    // its send alone, not for waking the reader up each time.
    while (!stop_.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kBatch; ++i) {
        pieces[i] = {buffers.data() + i * kSize, kSize};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd_.Get(), messages, kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      } else {
        std::this_thread::yield();
      }
    }
  }

  std::string path_;
  quillet::UniqueFd fd_;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

// The benchmark loop over a quillet logger whose one appender is appender.
template <class Appender>
void runAppender(benchmark::State& state, std::shared_ptr<Appender> appender,
                 const std::string& socketPath) {
  Reader reader(socketPath);
  if (!reader.error().empty()) {
    state.SkipWithError(reader.error().c_str());
    return;
  }
  const quillet::Logger logger("bench", quillet::kDebug, {appender});
  for (auto _ : state) logger.Info(kMessage);
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(appender->Dropped());
}

void BM_JournalAppender(benchmark::State& state) {
  runAppender(state, std::make_shared<quillet::JournalAppender>("bench", journalPath()),
              journalPath());
}
BENCHMARK(BM_JournalAppender)->UseRealTime();

// The floor: one send(2) of an entry already made, to the same reader.
void BM_DatagramFloor(benchmark::State& state) {
  const std::string path = syslogPath();
  Reader reader(path);
  if (!reader.error().empty()) {
    state.SkipWithError(reader.error().c_str());
    return;
  }
  quillet::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const std::string entry = "<14>Dec 21 08:00:00 bench[1234]: bench : info - task running";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::send(fd.Get(), entry.data(), entry.size(), MSG_NOSIGNAL));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatagramFloor)->UseRealTime();

void BM_SyslogAppender(benchmark::State& state) {
  runAppender(state,
              std::make_shared<quillet::SyslogAppender>("bench", LOG_USER >> 3, syslogPath()),
              syslogPath());
}
BENCHMARK(BM_SyslogAppender)->UseRealTime();

#ifdef QUILLET_BENCH_SPDLOG
template <class Sink>
void runSpdlog(benchmark::State& state, std::shared_ptr<Sink> sink, const char* socketPath) {
  auto logger = std::make_shared<spdlog::logger>("bench-system", sink);
  logger->set_level(spdlog::level::debug);
  for (auto _ : state) logger->info(kMessage);
  state.SetItemsProcessed(state.iterations());
  (void)socketPath;
}

#ifdef QUILLET_BENCH_SYSTEMD
void BM_SpdlogSystemdSink(benchmark::State& state) {
  if (!namespaceProblem().empty()) {
    state.SkipWithError(("sd_journal_send needs " + namespaceProblem()).c_str());
    return;
  }
  Reader reader(quillet::kJournalSocket);
  if (!reader.error().empty()) {
    state.SkipWithError(reader.error().c_str());
    return;
  }
  runSpdlog(state, std::make_shared<spdlog::sinks::systemd_sink_mt>("bench"),
            quillet::kJournalSocket);
}
BENCHMARK(BM_SpdlogSystemdSink)->UseRealTime();
#endif

void BM_SpdlogSyslogSink(benchmark::State& state) {
  if (!namespaceProblem().empty()) {
    state.SkipWithError(("syslog(3) needs " + namespaceProblem()).c_str());
    return;
  }
  Reader reader(quillet::kSyslogSocket);
  if (!reader.error().empty()) {
    state.SkipWithError(reader.error().c_str());
    return;
  }
  runSpdlog(state,
            std::make_shared<spdlog::sinks::syslog_sink_mt>("bench", LOG_PID, LOG_USER, false),
            quillet::kSyslogSocket);
  ::closelog();
}
BENCHMARK(BM_SpdlogSyslogSink)->UseRealTime();
#endif

}  // namespace

void setUpSystemLogBench() {
  if (::geteuid() != 0) {
    namespaceProblem() = "root, for a private /run and /dev";
    return;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || !privateDev()) {
    namespaceProblem() = std::string("a private /run and /dev: ") + std::strerror(errno);
    return;
  }
  std::error_code ec;
  fs::create_directories("/run/systemd/journal", ec);
  if (FILE* qlen = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "we")) {
    std::fputs("1024\n", qlen);
    std::fclose(qlen);
  }
  namespaceProblem().clear();
}

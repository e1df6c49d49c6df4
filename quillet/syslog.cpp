// The syslog appender: one datagram per event to a local syslog daemon, in the RFC 3164 form
// that syslog(3) sends and rsyslog and syslog-ng take on their local socket by default.
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "quillet/internal/datagram.h"
#include "quillet/internal/levels.h"
#include "quillet/internal/line.h"
#include "quillet/quillet.h"
#include "quillet/systemlog.h"

namespace quillet {
namespace {

constexpr int kUser = 1;
// What rsyslog keeps of a message by default; a longer one that the socket does not take
// whole is cut to it.
constexpr std::size_t kCutTo = 8 * 1024;

constexpr std::pair<std::string_view, int> kFacilities[] = {
    {"kern", 0},      {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
    {"syslog", 5},    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
    {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
    {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
};

int facilityOf(const LogAppenderConfig& config) {
  if (const auto name = TextOption(config.Options, "facility")) {
    for (const auto& [known, number] : kFacilities) {
      if (*name == known) return number;
    }
    // A number as text, as it comes from a configuration file or the environment; nothing
    // but decimal digits (no sign, no space), so that "3x" is not taken for 3.
    int number = 0;
    const char* end = name->data() + name->size();
    const auto [stop, error] = std::from_chars(name->data(), end, number);
    if (!name->empty() && (*name)[0] != '-' && error == std::errc() && stop == end &&
        number <= 23) {
      return number;
    }
    return kUser;
  }
  if (const auto number = IntegerOption(config.Options, "facility")) {
    if (*number >= 0 && *number <= 23) return static_cast<int>(*number);
  }
  return kUser;
}

// Appends text with each control byte as "#" and three octal digits.
void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += '#';
      out += static_cast<char>('0' + (u >> 6));
      out += static_cast<char>('0' + ((u >> 3) & 7));
      out += static_cast<char>('0' + (u & 7));
    } else {
      out += c;
    }
  }
}

bool hasControl(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mmm dd hh:mm:ss " of the local clock reading of second (local time).
void makeTime(char (&text)[17], std::int64_t second) {
  using namespace std::chrono;
  const sys_seconds local{seconds{second}};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{local - day};
  std::snprintf(text, sizeof text, "%s %2u %02d:%02d:%02d ",
                kMonths[(static_cast<unsigned>(ymd.month()) + 11) % 12].data(),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
}

// The time text of ts, made at most once a second per thread.
std::string_view timeText(const Timestamp& ts) {
  struct Cache {
    std::int64_t second = INT64_MIN;
    char text[17] = {};
  };
  thread_local Cache cache;
  using namespace std::chrono;
  const std::int64_t local =
      floor<seconds>(ts.Time).time_since_epoch().count() + ts.UtcOffset.count();
  if (local != cache.second) [[unlikely]] {
    makeTime(cache.text, local);
    cache.second = local;
  }
  return {cache.text, 16};
}

// Bumped in the child of every fork, so that a thread asks for its process id again there.
std::atomic<unsigned> forkGeneration{0};

// The calling process's id, asked of the kernel once per thread and fork rather than per entry.
pid_t processId() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr,
                     [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  struct Cache {
    unsigned generation = 0;
    pid_t pid = 0;
  };
  thread_local Cache cache;
  const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
  if (cache.pid == 0 || cache.generation != generation) [[unlikely]] {
    cache.pid = ::getpid();
    cache.generation = generation;
  }
  return cache.pid;
}

// Appends n in decimal.
void appendNumber(std::string& out, unsigned n) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

class SyslogAppender::Impl {
 public:
  Impl(const std::string& tag, int facilityNumber, std::string socketPath)
      : socket(std::move(socketPath)),
        facility(facilityNumber >= 0 && facilityNumber <= 23 ? facilityNumber : kUser) {
    // A space, a control byte, ":" or "[" would end the tag early (or forge its pid); each is
    // sent as "_", made safe here once.
    for (const char c : tag.empty() ? internal::programName() : tag) {
      const auto u = static_cast<unsigned char>(c);
      identifier += (u <= 0x20 || u == 0x7f || c == ':' || c == '[') ? '_' : c;
    }
  }

  void send(std::string_view category, const Timestamp& ts, int level,
            std::span<const Value> data) noexcept {
    try {
      std::string& entry = internal::entryBuffer();
      entry += '<';
      appendNumber(entry, static_cast<unsigned>(facility * 8 + internal::levelSeverity(level)));
      entry += '>';
      entry += timeText(ts);
      entry += identifier;
      entry += '[';
      appendNumber(entry, static_cast<unsigned>(processId()));
      entry += "]: ";
      appendEscaped(entry, category);
      entry += " : ";
      entry += internal::getLogLevelStr(level);
      entry += " - ";
      // The message is made in place and escaped there only when it needs it, which is rare.
      const std::size_t messageAt = entry.size();
      internal::appendMessage(entry, data);
      if (hasControl(std::string_view(entry).substr(messageAt))) {
        std::string message = entry.substr(messageAt);
        entry.resize(messageAt);
        appendEscaped(entry, message);
      }
      if (socket.send(entry) == internal::DatagramSocket::Sent::kTooLarge &&
          socket.send(std::string_view(entry).substr(0, kCutTo)) ==
              internal::DatagramSocket::Sent::kTooLarge) {
        socket.countDrop();
      }
    } catch (...) {
      socket.countDrop();  // no memory for the entry: the event is lost
    }
  }

  std::uint64_t dropped() const noexcept { return socket.dropped(); }

 private:
  internal::DatagramSocket socket;
  std::string identifier;
  int facility;
};

SyslogAppender::SyslogAppender(const std::string& identifier, int facility, std::string socketPath)
    : impl(std::make_unique<Impl>(identifier, facility, std::move(socketPath))) {}

SyslogAppender::~SyslogAppender() = default;

void SyslogAppender::WriteLine(const EventView& event) noexcept {
  impl->send(event.Category, event.Ts, event.Level, event.Data);
}

std::string SyslogAppender::GetName() { return "syslog"; }

std::uint64_t SyslogAppender::Dropped() const noexcept { return impl->dropped(); }

std::shared_ptr<LoggerAppender> makeSyslogAppender(const LogAppenderConfig& appenderConfig) {
  return std::make_shared<SyslogAppender>(
      TextOption(appenderConfig.Options, "identifier").value_or(std::string()),
      facilityOf(appenderConfig),
      TextOption(appenderConfig.Options, "socket").value_or(kSyslogSocket));
}

void RegistSyslogAppender() { RegistAppender("syslog", makeSyslogAppender); }

}  // namespace quillet

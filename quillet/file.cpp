// The file appender: each line appended to a file in one write. The work is done by its
// Writer, which is also the appender's direct path (its LineSink).
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "quillet/internal.h"
#include "quillet/quillet.h"

namespace quillet {
namespace {

constexpr const char* kDefaultPath = "default.log";

// Creates dir and every missing parent the way "mkdir -p dir" does: each prefix of dir as
// written, so that "a/../b" makes "a" and then "b" beside it, and a prefix that is a symbolic
// link is followed. Failures show up later when the open fails.
void makeDirs(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    ::mkdir(dir.substr(0, slash).c_str(), 0755);
  }
  ::mkdir(dir.c_str(), 0755);
}

// An option that is on or off: a bool, or the text "true" or "false"; anything else is off.
bool flagOption(const std::map<std::string, std::any>& options, const std::string& key) {
  if (const auto it = options.find(key); it != options.end()) {
    if (const auto* b = std::any_cast<bool>(&it->second)) return *b;
  }
  return internal::textOption(options, key) == "true";
}

// The seconds of the coarse monotonic clock: the kernel's last tick, read without a system
// call, and never set back.
inline std::int64_t coarseSeconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

// An open file and what it is.
struct Opened {
  UniqueFd fd;
  struct stat status {};
};

// Opens path for appending, creating it and any missing directories first; an empty fd when
// that fails. A renewal (the reopen after a rotation, made at a moment others can foresee)
// follows no symbolic link at the path and takes nothing but a regular file, so that nobody
// who may write the directory can point the log somewhere else by planting one.
Opened openForAppend(const std::string& path, bool renewal) {
  const std::string dir = internal::logDirOf(path);
  struct stat status;
  if (::stat(dir.c_str(), &status) != 0 && errno == ENOENT) makeDirs(dir);
  // Without O_NONBLOCK a FIFO that nobody reads would hold this call (and whoever holds a
  // lock around the log call) forever; with it the open fails with ENXIO and the next line
  // tries again.
  Opened opened;
  opened.fd.Reset(::open(path.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                             (renewal ? O_NOFOLLOW : 0),
                         0644));
  if (!opened.fd) return opened;
  // Writes block as usual, so that a full pipe makes the writer wait instead of tearing or
  // dropping its line.
  const int flags = ::fcntl(opened.fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened.fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::fstat(opened.fd.Get(), &opened.status) != 0 ||
      (renewal && !S_ISREG(opened.status.st_mode))) {
    opened.fd.Reset();
  }
  return opened;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

class FileAppender::Writer final : public LineSink {
 public:
  Writer(std::string filePath, bool reopen) : filePath_(std::move(filePath)), reopen_(reopen) {}

  void WriteLine(const EventView& event) noexcept override;

 private:
  // Looks whether the path still names the held file, when a second has passed since the
  // last look; called before a line is written, when the appender follows rotation.
  void followRotation() noexcept {
    const std::int64_t now = coarseSeconds();
    if (now >= nextLook_.load(std::memory_order_relaxed)) [[unlikely]] {
      lookAtPath(now);
    }
  }
  void lookAtPath(std::int64_t now) noexcept;
  // write() for everything but a short line to an open regular file after whole lines.
  void writeSlow(const internal::LineParts& parts);
  // What follows a write of line through fd that stored only its first written bytes.
  void afterShortWrite(int fd, std::string_view line, std::size_t written);
  // Returns the descriptor, opening the file first when none is held; called without mu_.
  int ensureOpen();
  // Writes the line of an event through fd; false when fd turned out to be closed.
  bool writeEvent(int fd, const internal::LineParts& parts);
  // Lets go of fd when it is still the held one; called under mu_.
  void dropClosed(int fd);

  std::string filePath_;  // absolute once the file was opened; guarded by mu_
  const bool reopen_;
  // Serialises opening (and dropping, and replacing) the file, so it is opened once, and
  // every write to a file that is not a regular one.
  std::mutex mu_;
  UniqueFd file_;        // guarded by mu_
  struct stat held_ {};  // what file_ is; guarded by mu_
  // The path named no file at the last look; guarded by mu_.
  bool missing_ = false;
  // The coarse second from which the next line looks at the path again.
  std::atomic<std::int64_t> nextLook_{0};
  // file_'s descriptor, published for the write path: an append to a regular file opened
  // O_APPEND is one indivisible write in the kernel, so writers need no lock once it is open.
  std::atomic<int> fd_{-1};
  // Whether fd_ is a regular file; set before fd_ is published. Writes to anything else (a
  // FIFO, a terminal, a socket) may be split by the kernel and are made under mu_.
  std::atomic<bool> regular_{false};
  // The file ends inside a line that a failed write left unfinished.
  std::atomic<bool> torn_{false};
};

// The usual line (an open regular file, no torn line before, a line that the thread's buffer
// takes) is built in the thread's buffer and goes out in one unlocked write, made here so
// that no further frame is open when the system call returns. Everything else takes the
// slow path.
void FileAppender::Writer::WriteLine(const EventView& event) noexcept {
  if (reopen_) followRotation();
  try {
    const internal::LineParts parts(event);
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0 && regular_.load(std::memory_order_relaxed) &&
        !torn_.load(std::memory_order_relaxed) && parts.Category.size() <= internal::kFixedRoom)
        [[likely]] {
      internal::LineState& state = internal::lineState;
      if (const char* end = internal::buildLine(
              state, parts, state.line, state.line + internal::kLineCapacity - 1)) [[likely]] {
        const std::size_t size = static_cast<std::size_t>(end - state.line);
        const ssize_t written = internal::sysWrite(fd, state.line, size);
        if (written == static_cast<ssize_t>(size)) [[likely]] {
          return;
        }
        // As writeLine() would have gone on after that first write.
        const std::string_view text(state.line, size);
        std::size_t stored = 0;
        if (written > 0) {
          stored = static_cast<std::size_t>(written);
          stored += internal::writeLine(fd, text.substr(stored));
        } else if (written < 0 && errno == EINTR) {
          stored = internal::writeLine(fd, text);
        }
        if (stored != size) afterShortWrite(fd, text, stored);
        return;
      }
    }
    writeSlow(parts);
  } catch (...) {
    // A line too long to render, or a lock that cannot be taken: the line is lost.
  }
}

int FileAppender::Writer::ensureOpen() {
  std::lock_guard lock(mu_);
  if (file_) return file_.Get();  // another thread opened it while this one waited
  Opened opened = openForAppend(filePath_, false);
  if (!opened.fd) return -1;
  // From here on the path means what it meant now: a later chdir() of the process must not
  // send the looks, a reopen or an open after a lost descriptor to another directory.
  if (!filePath_.starts_with('/')) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(filePath_, error);
    if (!error) filePath_ = absolute.string();
  }
  regular_.store(S_ISREG(opened.status.st_mode), std::memory_order_relaxed);
  held_ = opened.status;
  missing_ = false;
  file_ = std::move(opened.fd);
  fd_.store(file_.Get(), std::memory_order_release);
  return file_.Get();
}

void FileAppender::Writer::lookAtPath(std::int64_t now) noexcept {
  // One thread looks per second; the others write on meanwhile.
  std::int64_t due = nextLook_.load(std::memory_order_relaxed);
  if (now < due || !nextLook_.compare_exchange_strong(due, now + 1, std::memory_order_relaxed)) {
    return;
  }
  try {
    std::lock_guard lock(mu_);
    if (!file_) return;  // nothing held: the next line opens the path anyway
    struct stat named;
    if (::stat(filePath_.c_str(), &named) == 0) {
      missing_ = false;
      if (sameFile(named, held_)) return;
    } else if (errno == ENOENT) {
      // Moved away or removed. A rotating program creates the new file right after the
      // move; the file is made here only when the path is still empty a second later.
      if (!std::exchange(missing_, true)) return;
    } else {
      return;  // cannot tell (no search permission, say): keep what is held
    }
    // The held descriptor must still be this appender's before anything is put under its
    // number: one closed behind its back may have been reused for something else.
    struct stat current;
    if (::fstat(file_.Get(), &current) != 0 || !sameFile(current, held_)) {
      dropClosed(file_.Get());
      return;
    }
    Opened opened = openForAppend(filePath_, true);
    if (!opened.fd) return;  // written to the old file still; the next look tries again
    // The new file takes the old one's number in one step, so writers that have loaded the
    // number write whole lines into one file or the other, never into a closed or reused
    // descriptor. dup3 keeps it close-on-exec.
    if (::dup3(opened.fd.Get(), file_.Get(), O_CLOEXEC) < 0) return;
    regular_.store(S_ISREG(opened.status.st_mode), std::memory_order_relaxed);
    torn_.store(false, std::memory_order_relaxed);
    held_ = opened.status;
    missing_ = false;
  } catch (...) {
    // A lock that cannot be taken: the next look tries again.
  }
}

bool FileAppender::Writer::writeEvent(int fd, const internal::LineParts& parts) {
  // After a torn line the file ends mid-line; a line feed in front, in the same write, ends
  // that fragment so that this event starts a text line of its own.
  const bool torn = torn_.load(std::memory_order_relaxed);
  std::string spill;
  const std::string_view line =
      torn ? internal::renderLine(parts, "\n", {}, spill) : internal::renderLine(parts, spill);
  const std::size_t written = internal::writeLine(fd, line);
  if (written == line.size()) {
    if (torn) torn_.store(false, std::memory_order_relaxed);
    return true;
  }
  // The file ends mid-line exactly when the last byte that reached it is not a line feed.
  if (written > 0) torn_.store(line[written - 1] != '\n', std::memory_order_relaxed);
  return errno != EBADF;
}

void FileAppender::Writer::afterShortWrite(int fd, std::string_view line, std::size_t written) {
  const int error = errno;
  if (written > 0) torn_.store(line[written - 1] != '\n', std::memory_order_relaxed);
  if (error == EBADF) {
    std::lock_guard lock(mu_);
    dropClosed(fd);
  }
}

void FileAppender::Writer::dropClosed(int fd) {
  // Somebody closed our descriptor behind our back; the number is no longer ours to close,
  // so let it go and reopen on the next append.
  if (file_.Get() == fd) {
    fd_.store(-1, std::memory_order_release);
    (void)file_.Release();
  }
}

void FileAppender::Writer::writeSlow(const internal::LineParts& parts) {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) fd = ensureOpen();
  if (fd < 0) return;  // lost; the next append tries the open again
  if (regular_.load(std::memory_order_relaxed)) {
    if (!writeEvent(fd, parts)) {
      std::lock_guard lock(mu_);
      dropClosed(fd);
    }
    return;
  }
  std::lock_guard lock(mu_);
  if (!file_) return;  // dropped by another thread meanwhile
  if (!writeEvent(file_.Get(), parts)) dropClosed(file_.Get());
}

FileAppender::FileAppender(std::string filePath, bool reopen)
    : writer_(std::make_unique<Writer>(std::move(filePath), reopen)) {}

FileAppender::~FileAppender() = default;

LineSink* FileAppender::GetLineSink() noexcept { return writer_.get(); }

void FileAppender::Append(LogEvent logEvent) {
  writer_->WriteLine(EventView{logEvent.Category, logEvent.Ts, logEvent.Level, logEvent.Data});
  // The event is this call's own copy and has been written: its storage serves the thread's
  // next event.
  internal::recycleValues(logEvent.Data);
}

std::string FileAppender::GetName() { return "file"; }

namespace internal {

std::string logDirOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::shared_ptr<LoggerAppender> makeFileAppender(const LogAppenderConfig& appenderConfig) {
  return std::make_shared<FileAppender>(
      textOption(appenderConfig.Options, "file").value_or(kDefaultPath),
      flagOption(appenderConfig.Options, "reopen"));
}

}  // namespace internal
}  // namespace quillet

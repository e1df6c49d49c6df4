// The file appender: each line appended to a file in one write. The work is done by its
// Writer, whose line path is inlined into the appender's WriteLine (its direct path). In a
// privileged process the file is opened without following a symbolic link and used only when
// it is the effective user's own.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillet/internal/factories.h"
#include "quillet/internal/line.h"
#include "quillet/internal/log_dir.h"
#include "quillet/internal/stamp_clock.h"
#include "quillet/internal/write.h"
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

// An open file and what it is.
struct Opened {
  UniqueFd fd;
  struct stat status {};
};

// True in a process that gained privileges at its exec (set-user-ID, set-group-ID, a file
// capability) or runs as an effective user that is not its real one: its working directory,
// and so a relative log path, is its invoking user's choice.
bool privileged() { return ::getauxval(AT_SECURE) != 0 || ::geteuid() != ::getuid(); }

// True when the open file is one a privileged process may append to: its effective user's
// own, and, for a regular file, with no second name (a hard link planted to another file).
bool isOwn(const struct stat& status) {
  return status.st_uid == ::geteuid() && (!S_ISREG(status.st_mode) || status.st_nlink == 1);
}

// Opens path for appending, creating it and any missing directories first; an empty fd when
// that fails. A renewal (the reopen after a rotation, made at a moment others can foresee)
// follows no symbolic link at the path and takes nothing but a regular file, so that nobody
// who may write the directory can point the log somewhere else by planting one. A privileged
// process follows no symbolic link at the path either, and takes only a file of its own
// (isOwn): its invoking user must not have it append to a file that user could not write.
Opened openForAppend(const std::string& path, bool renewal) {
  const bool guarded = privileged();
  const std::string dir = internal::logDirOf(path);
  struct stat status;
  if (::stat(dir.c_str(), &status) != 0 && errno == ENOENT) makeDirs(dir);
  // Without O_NONBLOCK a FIFO that nobody reads would hold this call (and whoever holds a
  // lock around the log call) forever; with it the open fails with ENXIO and the next line
  // tries again.
  Opened opened;
  opened.fd.Reset(::open(path.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                             (renewal || guarded ? O_NOFOLLOW : 0),
                         0644));
  if (!opened.fd) return opened;
  // Writes block as usual, so that a full pipe makes the writer wait instead of tearing or
  // dropping its line.
  const int flags = ::fcntl(opened.fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened.fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::fstat(opened.fd.Get(), &opened.status) != 0 ||
      (renewal && !S_ISREG(opened.status.st_mode)) || (guarded && !isOwn(opened.status))) {
    opened.fd.Reset();
  }
  return opened;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

class FileAppender::Writer {
 public:
  Writer(std::string filePath, bool reopen) : filePath(std::move(filePath)), reopen(reopen) {}

  // The appender's WriteLine.
  void write(const EventView& event) noexcept;

 private:
  // Looks whether the path still names the held file, when the wall clock's second has moved
  // on since the last look; called before a line is written, when the appender follows
  // rotation. The line's own stamp gives the second, with no clock read, when this thread's
  // logger made it.
  void followRotation(const Timestamp& stamp) noexcept {
    const std::int64_t now = internal::wallSecondAt(stamp);
    if (lookDue(now, nextLook.load(std::memory_order_relaxed))) [[unlikely]] {
      lookAtPath(now);
    }
  }
  // Due from the second after the last look, and at once after the wall clock was set back,
  // which would otherwise hold off the looks until it caught up. The margin lets a line that a
  // slower thread stamped in the second before the last look pass without one.
  static bool lookDue(std::int64_t now, std::int64_t due) noexcept {
    return now >= due || now < due - 2;
  }
  void lookAtPath(std::int64_t now) noexcept;
  // write() for everything but a short line to an open regular file after whole lines.
  void writeSlow(const EventView& event);
  // What follows a write of line through fd that stored only its first written bytes.
  void afterShortWrite(int fd, std::string_view line, std::size_t written);
  // Returns the descriptor, opening the file first when none is held; called without mu.
  int ensureOpen();
  // Writes the line of an event through fd; false when fd turned out to be closed.
  bool writeEvent(int fd, const EventView& event);
  // Lets go of fd when it is still the held one; called under mu.
  void dropClosed(int fd);

  std::string filePath;  // absolute once the file was opened; guarded by mu
  const bool reopen;
  // Serialises opening (and dropping, and replacing) the file, so it is opened once, and
  // every write to a file that is not a regular one.
  std::mutex mu;
  UniqueFd file;        // guarded by mu
  struct stat held {};  // what file is; guarded by mu
  // The path named no file at the last look; guarded by mu.
  bool missing = false;
  // The wall clock's second from which the next line looks at the path again.
  std::atomic<std::int64_t> nextLook{0};
  // file's descriptor, published for the write path: an append to a regular file opened
  // O_APPEND is one indivisible write in the kernel, so writers need no lock once it is open.
  std::atomic<int> published{-1};
  // Whether published is a regular file; set before it is published. Writes to anything else
  // (a FIFO, a terminal, a socket) may be split by the kernel and are made under mu.
  std::atomic<bool> regular{false};
  // The file ends inside a line that a failed write left unfinished.
  std::atomic<bool> torn{false};
};

// The usual line (an open regular file, no torn line before, a line that the thread's buffer
// takes) is built in the thread's buffer and goes out in one unlocked write, made here so
// that no further frame is open when the system call returns: it is inlined into the
// appender's WriteLine, which the logger calls. Everything else takes the slow path.
[[gnu::always_inline]] inline void FileAppender::Writer::write(const EventView& event) noexcept {
  if (reopen) followRotation(event.Ts);
  try {
    const int fd = published.load(std::memory_order_acquire);
    if (fd >= 0 && regular.load(std::memory_order_relaxed) &&
        !torn.load(std::memory_order_relaxed) && event.Category.size() <= internal::kFixedRoom)
        [[likely]] {
      internal::LineState& state = internal::lineState;
      if (const char* end = internal::buildLine(
              state, event, state.line, state.line + internal::kLineCapacity - 1)) [[likely]] {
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
    writeSlow(event);
  } catch (...) {
    // A line too long to render, or a lock that cannot be taken: the line is lost.
  }
}

int FileAppender::Writer::ensureOpen() {
  std::lock_guard lock(mu);
  if (file) return file.Get();  // another thread opened it while this one waited
  Opened opened = openForAppend(filePath, false);
  if (!opened.fd) return -1;
  // From here on the path means what it meant now: a later chdir() of the process must not
  // send the looks, a reopen or an open after a lost descriptor to another directory.
  if (!filePath.starts_with('/')) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(filePath, error);
    if (!error) filePath = absolute.string();
  }
  regular.store(S_ISREG(opened.status.st_mode), std::memory_order_relaxed);
  held = opened.status;
  missing = false;
  file = std::move(opened.fd);
  published.store(file.Get(), std::memory_order_release);
  return file.Get();
}

void FileAppender::Writer::lookAtPath(std::int64_t now) noexcept {
  // One thread looks per second; the others write on meanwhile.
  std::int64_t due = nextLook.load(std::memory_order_relaxed);
  if (!lookDue(now, due) ||
      !nextLook.compare_exchange_strong(due, now + 1, std::memory_order_relaxed)) {
    return;
  }
  try {
    std::lock_guard lock(mu);
    if (!file) return;  // nothing held: the next line opens the path anyway
    struct stat named;
    if (::stat(filePath.c_str(), &named) == 0) {
      missing = false;
      if (sameFile(named, held)) return;
    } else if (errno == ENOENT) {
      // Moved away or removed. A rotating program creates the new file right after the
      // move; the file is made here only when the path is still empty a second later.
      if (!std::exchange(missing, true)) return;
    } else {
      return;  // cannot tell (no search permission, say): keep what is held
    }
    // The held descriptor must still be this appender's before anything is put under its
    // number: one closed behind its back may have been reused for something else.
    struct stat current;
    if (::fstat(file.Get(), &current) != 0 || !sameFile(current, held)) {
      dropClosed(file.Get());
      return;
    }
    Opened opened = openForAppend(filePath, true);
    if (!opened.fd) return;  // written to the old file still; the next look tries again
    // The new file takes the old one's number in one step, so writers that have loaded the
    // number write whole lines into one file or the other, never into a closed or reused
    // descriptor. dup3 keeps it close-on-exec.
    if (::dup3(opened.fd.Get(), file.Get(), O_CLOEXEC) < 0) return;
    regular.store(S_ISREG(opened.status.st_mode), std::memory_order_relaxed);
    torn.store(false, std::memory_order_relaxed);
    held = opened.status;
    missing = false;
  } catch (...) {
    // A lock that cannot be taken: the next look tries again.
  }
}

bool FileAppender::Writer::writeEvent(int fd, const EventView& event) {
  // After a torn line the file ends mid-line; a line feed in front, in the same write, ends
  // that fragment so that this event starts a text line of its own.
  const bool afterTorn = torn.load(std::memory_order_relaxed);
  std::string spill;
  const std::string_view line =
      afterTorn ? internal::renderLine(event, "\n", {}, spill) : internal::renderLine(event, spill);
  const std::size_t written = internal::writeLine(fd, line);
  if (written == line.size()) {
    if (afterTorn) torn.store(false, std::memory_order_relaxed);
    return true;
  }
  // The file ends mid-line exactly when the last byte that reached it is not a line feed.
  if (written > 0) torn.store(line[written - 1] != '\n', std::memory_order_relaxed);
  return errno != EBADF;
}

void FileAppender::Writer::afterShortWrite(int fd, std::string_view line, std::size_t written) {
  const int error = errno;
  if (written > 0) torn.store(line[written - 1] != '\n', std::memory_order_relaxed);
  if (error == EBADF) {
    std::lock_guard lock(mu);
    dropClosed(fd);
  }
}

void FileAppender::Writer::dropClosed(int fd) {
  // Somebody closed our descriptor behind our back; the number is no longer ours to close,
  // so let it go and reopen on the next append.
  if (file.Get() == fd) {
    published.store(-1, std::memory_order_release);
    (void)file.Release();
  }
}

void FileAppender::Writer::writeSlow(const EventView& event) {
  int fd = published.load(std::memory_order_acquire);
  if (fd < 0) fd = ensureOpen();
  if (fd < 0) return;  // lost; the next append tries the open again
  if (regular.load(std::memory_order_relaxed)) {
    if (!writeEvent(fd, event)) {
      std::lock_guard lock(mu);
      dropClosed(fd);
    }
    return;
  }
  std::lock_guard lock(mu);
  if (!file) return;  // dropped by another thread meanwhile
  if (!writeEvent(file.Get(), event)) dropClosed(file.Get());
}

FileAppender::FileAppender(std::string filePath, bool reopen)
    : writer(std::make_unique<Writer>(std::move(filePath), reopen)) {}

FileAppender::~FileAppender() = default;

void FileAppender::WriteLine(const EventView& event) noexcept { writer->write(event); }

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
      TextOption(appenderConfig.Options, "file").value_or(kDefaultPath),
      FlagOption(appenderConfig.Options, "reopen"));
}

}  // namespace internal
}  // namespace quillet

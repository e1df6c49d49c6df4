// The file appender: each line appended to a file in one write.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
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

}  // namespace

FileAppender::FileAppender(std::string filePath) : filePath_(std::move(filePath)) {}

int FileAppender::ensureOpen() {
  std::lock_guard lock(mu_);
  if (file_) return file_.get();  // another thread opened it while this one waited
  const std::string dir = internal::logDirOf(filePath_);
  struct stat status;
  if (::stat(dir.c_str(), &status) != 0 && errno == ENOENT) makeDirs(dir);
  // Without O_NONBLOCK a FIFO that nobody reads would hold this call (and whoever holds a
  // lock around the log call) forever; with it the open fails with ENXIO and the next line
  // tries again.
  UniqueFd fd(
      ::open(filePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd) return -1;
  // Writes block as usual, so that a full pipe makes the writer wait instead of tearing or
  // dropping its line.
  struct stat opened;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::fstat(fd.get(), &opened) != 0) {
    return -1;
  }
  regular_.store(S_ISREG(opened.st_mode), std::memory_order_relaxed);
  file_ = std::move(fd);
  fd_.store(file_.get(), std::memory_order_release);
  return file_.get();
}

bool FileAppender::writeEvent(int fd, const internal::LineParts& parts) {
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

void FileAppender::afterShortWrite(int fd, std::string_view line, std::size_t written) {
  const int error = errno;
  if (written > 0) torn_.store(line[written - 1] != '\n', std::memory_order_relaxed);
  if (error == EBADF) {
    std::lock_guard lock(mu_);
    dropClosed(fd);
  }
}

void FileAppender::finishWrite(internal::PendingLine line, ssize_t written) noexcept {
  // As writeLine() would have gone on after that first write.
  const std::string_view text(line.data, line.size);
  std::size_t stored = 0;
  if (written > 0) {
    stored = static_cast<std::size_t>(written);
    stored += internal::writeLine(line.fd, text.substr(stored));
  } else if (written < 0 && errno == EINTR) {
    stored = internal::writeLine(line.fd, text);
  }
  if (stored == text.size()) return;
  try {
    afterShortWrite(line.fd, text, stored);
  } catch (...) {
    // A lock that cannot be taken leaves the descriptor held; the next write tells again.
  }
}

void FileAppender::dropClosed(int fd) {
  // Somebody closed our descriptor behind our back; the number is no longer ours to close,
  // so let it go and reopen on the next append.
  if (file_.get() == fd) {
    fd_.store(-1, std::memory_order_release);
    file_.release();
  }
}

void FileAppender::Append(LogEvent logEvent) {
  write(logEvent.Category, logEvent.Ts, logEvent.Level, logEvent.Data);
  // The event is this call's own copy and has been written: its storage serves the thread's
  // next event.
  internal::recycleValues(logEvent.Data);
}

void FileAppender::writeSlow(const internal::LineParts& parts) {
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
  if (!writeEvent(file_.get(), parts)) dropClosed(file_.get());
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
      textOption(appenderConfig.Options, "file").value_or(kDefaultPath));
}

}  // namespace internal
}  // namespace quillet

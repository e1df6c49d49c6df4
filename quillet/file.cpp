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

// The path of an option value that is text of any of the usual kinds; nullptr otherwise.
const char* pathOption(const std::any& value, std::string& storage) {
  if (const auto* s = std::any_cast<std::string>(&value)) return s->c_str();
  if (const auto* sv = std::any_cast<std::string_view>(&value)) {
    storage.assign(*sv);
    return storage.c_str();
  }
  if (const auto* p = std::any_cast<const char*>(&value)) return *p;
  return nullptr;
}

}  // namespace

FileAppender::FileAppender(std::string filePath) : filePath_(std::move(filePath)) {}

int FileAppender::ensureOpen() {
  if (const int fd = fd_.load(std::memory_order_acquire); fd >= 0) return fd;
  std::lock_guard lock(mu_);
  if (file_) return file_.get();  // another thread opened it while this one waited
  const std::string dir = internal::logDirOf(filePath_);
  struct stat status;
  if (::stat(dir.c_str(), &status) != 0 && errno == ENOENT) makeDirs(dir);
  file_.reset(::open(filePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  fd_.store(file_.get(), std::memory_order_release);
  return file_.get();
}

void FileAppender::Append(LogEvent logEvent) {
  const int fd = ensureOpen();
  if (fd < 0) return;  // lost; the next append tries the open again
  if (!internal::writeLine(fd, internal::renderLine(logEvent)) && errno == EBADF) {
    // Somebody closed our descriptor behind our back; the number is no longer ours to
    // close, so let it go and reopen on the next append.
    std::lock_guard lock(mu_);
    if (file_.get() == fd) {
      fd_.store(-1, std::memory_order_release);
      file_.release();
    }
  }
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
  const char* path = nullptr;
  std::string storage;
  if (auto it = appenderConfig.Options.find("file"); it != appenderConfig.Options.end()) {
    path = pathOption(it->second, storage);
  }
  return std::make_shared<FileAppender>(path != nullptr ? path : kDefaultPath);
}

}  // namespace internal
}  // namespace quillet

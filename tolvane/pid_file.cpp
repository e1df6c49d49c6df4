// The pid file and the proof of its owner; see internal/pid_file.h.

#include "tolvane/internal/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "tolvane/internal/started.h"

namespace tolvane::internal {
namespace {

// The largest process id the kernel can ever hand out on 64-bit Linux.
constexpr int64_t kPidMaxLimit = 4194304;

// Opens path as a regular file only, made with mode when missing and access has O_CREAT: a
// symlink planted at the path is not followed, and a FIFO or device there neither blocks the
// open nor is used. status is the file's once it is open.
Result<quillet::UniqueFd> openRegular(const std::string& path, int access, mode_t mode,
                                      struct stat& status) {
  quillet::UniqueFd fd(
      ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) return errnoFailure("open", path);
  if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return Failure("open", path, "not a regular file");
  }
  return fd;
}

// Opens the pid file (see openRegular). Opened to be written (with O_CREAT), a file with more
// than one link is refused too (EMLINK): where the kernel does not protect hard links, anyone
// who can write the directory could plant a link to another file of the service's user
// there, which the claim would then overwrite.
Result<quillet::UniqueFd> openPidFile(const std::string& path, int access) {
  struct stat status {};
  Result<quillet::UniqueFd> fd = openRegular(path, access, 0644, status);
  if (fd && (access & O_CREAT) != 0 && status.st_nlink != 1) {
    return Failure("open", path, EMLINK);
  }
  return fd;
}

// The id in the open pid file; 0 when it is not a pid. One read: a regular file gives all it
// holds up to the size asked for, so a text that fills the buffer is too long to be a pid.
int64_t readPid(int fd) {
  char text[kMaxPidText + 1];
  ssize_t n;
  while ((n = ::pread(fd, text, sizeof text, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0 || static_cast<std::size_t>(n) > kMaxPidText) return 0;
  return parsePid({text, static_cast<std::size_t>(n)});
}

// Opens the lock file, made when missing (mode 0600) with create, else only for reading. It
// is used only as a regular file with no other link (which would make the daemon change the
// mode of another file of its user, or a lock on another file name this one's daemon), and
// only when it belongs to this process's effective user, who alone may then open it; a root
// caller reading it takes it whoever owns it.
Result<quillet::UniqueFd> openLockFile(const std::string& path, bool create, bool* made = nullptr) {
  struct stat status {};
  Result<quillet::UniqueFd> fd =
      openRegular(path, create ? O_RDWR | O_CREAT | O_EXCL : O_RDONLY, 0600, status);
  if (create && !fd && fd.failure().error == EEXIST) {
    fd = openRegular(path, O_RDWR | O_CREAT, 0600, status);
  } else if (create && fd && made != nullptr) {
    *made = true;
  }
  if (!fd) return fd;
  // Read, as made, only what the daemon makes: a root caller looks at the files of a daemon of
  // any user, whose owner findDaemon matches against the daemon's.
  if ((create || ::geteuid() != 0) && status.st_uid != ::geteuid()) {
    return Failure("open", path, "owned by another user");
  }
  if (status.st_nlink != 1) {
    return Failure("open", path, EMLINK);
  }
  if (create && (status.st_mode & 07777) != 0600 && ::fchmod(fd->Get(), 0600) != 0) {
    return errnoFailure("chmod", path);
  }
  return fd;
}

// True when the file is this process's effective user's and no other user may write it.
bool isOwnAndPrivate(const struct stat& status) {
  return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Why a pid file that is not the daemon's own and private is replaced.
const char* whyReplaced(const struct stat& status) {
  return status.st_uid != ::geteuid() ? "owned by another user" : "writable by other users";
}

// The directory of path, for a new file beside it: "" for the working directory, else with
// its trailing '/'.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Why this process could not rename a new file over pidFile, an existing file of status: the
// error of the directory's access check, or EPERM where the directory is sticky (there only
// the file's owner, the directory's and a privileged process may replace it); 0 when it could.
int replaceRefusal(const std::string& pidFile, const struct stat& status) {
  const std::string dir = directoryOf(pidFile);
  const char* const path = dir.empty() ? "." : dir.c_str();
  struct stat parent {};
  if (::faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) != 0 || ::stat(path, &parent) != 0) {
    return errno;
  }
  const uid_t self = ::geteuid();
  const bool sticky = (parent.st_mode & S_ISVTX) != 0;
  return sticky && status.st_uid != self && parent.st_uid != self && self != 0 ? EPERM : 0;
}

// Writes id as the whole text of the open file.
bool writeId(int fd, const std::string& id) {
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, id.data(), id.size(), 0) == static_cast<ssize_t>(id.size());
}

// Records id in pidFile, found to be a file of status that another user owns or may write:
// that user could rewrite the id at will (a command of root's would then no longer find the
// daemon) or keep the file from ever being the daemon's. It is replaced by a new file of this
// process's own, written first and renamed over it, so that a reader sees the old file or the
// new one and never none; the caller holds the lock meanwhile. A file planted that way is
// replaced rather than refused, since refusing would let anyone who may make the name (in a
// shared sticky directory, say) keep the service from ever starting. Where the directory does
// not allow it (another user's file in a sticky directory, or a directory this process may not
// write), the file is refused, unless it is this process's own: its mode is then narrowed, the
// best left (a descriptor another user opened before keeps its access).
Result<> replacePidFile(const std::string& pidFile, const std::string& id,
                        const struct stat& status) {
  const std::string dir = directoryOf(pidFile);
  std::string made = dir + "." + pidFile.substr(dir.size()) + ".XXXXXX";
  int error = 0;
  if (const quillet::UniqueFd fd(::mkostemp(made.data(), O_CLOEXEC)); !fd) {
    error = errno;
  } else {
    if (::fchmod(fd.Get(), 0644) == 0 && writeId(fd.Get(), id) &&
        ::rename(made.c_str(), pidFile.c_str()) == 0) {
      return Done{};
    }
    error = errno;
    ::unlink(made.c_str());
  }
  if (status.st_uid != ::geteuid()) return Failure("replace", pidFile, error, whyReplaced(status));
  struct stat open {};
  const Result<quillet::UniqueFd> fd = openPidFile(pidFile, O_RDWR);
  if (!fd) return fd.failure();
  if (::fstat(fd->Get(), &open) != 0 || open.st_dev != status.st_dev ||
      open.st_ino != status.st_ino) {
    return Failure("replace", pidFile, "the file changed meanwhile");
  }
  if (::fchmod(fd->Get(), open.st_mode & 0755) != 0) return errnoFailure("chmod", pidFile);
  if (!writeId(fd->Get(), id)) return errnoFailure("write", pidFile);
  return Done{};
}

// Records id in pidFile: written in place when it is missing (made 0644) or the daemon's own
// and private, else replaced (see replacePidFile).
Result<> writePidFile(const std::string& pidFile, const std::string& id) {
  struct stat status {};
  if (::lstat(pidFile.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
      !isOwnAndPrivate(status)) {
    return replacePidFile(pidFile, id, status);
  }
  const Result<quillet::UniqueFd> fd = openPidFile(pidFile, O_RDWR | O_CREAT);
  if (!fd) return fd.failure();
  // Another user's file may have taken the name since it was looked at.
  if (::fstat(fd->Get(), &status) != 0) return errnoFailure("open", pidFile);
  if (!isOwnAndPrivate(status)) return replacePidFile(pidFile, id, status);
  if (!writeId(fd->Get(), id)) return errnoFailure("write", pidFile);
  return Done{};
}

// True when path names the open file fd, not following a symlink.
bool isFileAt(int fd, const std::string& path) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// True unless the daemon is seen to run as another effective user than uid, the owner of its
// files. Only a root caller, who takes the files of any user, needs to look; where its status
// cannot be read (no /proc), the owner of the lock it holds is taken for its user.
bool runsAs(const ProcessHandle& daemon, uid_t uid) {
  if (::geteuid() != 0) return true;
  const quillet::UniqueFd status(
      ::open(("/proc/" + std::to_string(daemon.pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!status) return true;
  char text[4096];
  const ssize_t n = ::read(status.Get(), text, sizeof text - 1);
  if (n <= 0) return true;
  text[n] = '\0';
  const std::string_view all(text, static_cast<std::size_t>(n));
  const std::size_t line = all.find("\nUid:");
  if (line == std::string_view::npos) return true;
  // Uid: real, effective, saved, file system.
  unsigned long real = 0;
  unsigned long effective = 0;
  if (std::sscanf(text + line + 5, "%lu %lu", &real, &effective) != 2) return true;
  return effective == uid;
}

// An error that tells nothing of the file or process looked at, only that this process could
// not look: out of descriptors or memory, or the disk failing.
bool cannotLook(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
         error == EIO || error == ENOLCK;
}

// The lookup's outcome for a failed step: the failure when the step could not look, else no
// daemon.
Result<std::optional<ProcessHandle>> noDaemonUnless(const Failure& failure) {
  if (cannotLook(failure.error)) return failure;
  return std::optional<ProcessHandle>();
}

// The process that holds the write lock on the open lock file, as this process's pid
// namespace numbers it; 0 when there is none, it is not visible from here, or the lock is not
// a write lock; the failure when the query could not be made. F_GETLK takes no lock and needs
// no access to the holder's /proc, so it also names a holder that is not dumpable (a program
// that gained privileges at its exec).
Result<pid_t> queryLockHolder(int fd, const std::string& lockPath) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &lock) != 0) return errnoFailure("fcntl F_GETLK", lockPath);
  return lock.l_type == F_WRLCK && lock.l_pid > 0 ? lock.l_pid : 0;
}

// The daemon with the id, or none. It counts as found only when the process with that id
// holds the write lock on the open lock file both before and after a pidfd is opened for it,
// and is still alive after that through the pidfd: the process behind the pidfd then held the
// lock, so the check and any later signal concern one process. Where no pidfd can be opened,
// the id is checked the same way and signalled by itself. This process is never the daemon.
Result<std::optional<ProcessHandle>> daemonOf(int lockFd, const std::string& lockPath, int64_t id) {
  if (!isUsablePid(id) || id == ::getpid()) return std::optional<ProcessHandle>();
  const pid_t pid = static_cast<pid_t>(id);
  Result<pid_t> holder = queryLockHolder(lockFd, lockPath);
  if (!holder) return holder.failure();
  if (*holder != pid) return std::optional<ProcessHandle>();
  quillet::UniqueFd pidfd(openPidfd(pid));
  if (const int error = errno; !pidfd && !pidfdUnavailable(error)) {
    return noDaemonUnless(Failure("pidfd_open", std::to_string(pid), error));
  }
  holder = queryLockHolder(lockFd, lockPath);
  if (!holder) return holder.failure();
  if (*holder != pid) return std::optional<ProcessHandle>();
  ProcessHandle daemon{pid, std::move(pidfd)};
  if (!daemon.signal(0)) return std::optional<ProcessHandle>();
  return std::optional<ProcessHandle>(std::move(daemon));
}

}  // namespace

std::string pidFilePath(std::string_view programPath) {
  size_t slash = programPath.rfind('/');
  size_t dot = programPath.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    programPath = programPath.substr(0, dot);
  }
  return std::string(programPath) + ".pid";
}

std::string runtimePidFile(std::string_view name, const char* runtimeDirectory,
                           const char* xdgRuntimeDir, std::string_view programPath) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return {};
  }
  const std::string file = std::string(name) + ".pid";
  if (runtimeDirectory != nullptr && *runtimeDirectory != '\0') {
    const std::string_view all(runtimeDirectory);
    return std::string(all.substr(0, all.find(':'))) + "/" + file;
  }
  if (xdgRuntimeDir == nullptr || *xdgRuntimeDir != '/') return {};
  const std::size_t slash = programPath.rfind('/');
  const std::string programDir =
      slash == std::string_view::npos ? "." : std::string(programPath.substr(0, slash + 1));
  if (::access(programDir.c_str(), W_OK) == 0) return {};
  // One directory of the service's own below the login's runtime directory, which only its
  // user may enter; one found there already must be that user's own directory, not a link.
  const std::string dir = std::string(xdgRuntimeDir) + "/" + std::string(name);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return {};
  }
  return dir + "/" + file;
}

int64_t parsePid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return negative ? 0 : value;
}

int64_t readPidFile(const std::string& path) {
  // A file that cannot be opened as a pid file records no process, whatever the reason.
  const Result<quillet::UniqueFd> fd = openPidFile(path, O_RDONLY);
  return fd ? readPid(fd->Get()) : 0;
}

bool isUsablePid(int64_t id) { return id > 0 && id <= kPidMaxLimit; }

std::string lockFilePath(const std::string& pidFile) { return pidFile + ".lock"; }

Result<pid_t> lockHolderOf(const std::string& lockPath) {
  const Result<quillet::UniqueFd> lock = openLockFile(lockPath, false);
  if (!lock) return lock.failure();
  return queryLockHolder(lock->Get(), lockPath);
}

std::optional<ProcessHandle> getDaemonProcess(const std::string& pidFile) {
  Result<std::optional<ProcessHandle>> daemon = findDaemon(pidFile);
  if (!daemon) return std::nullopt;
  return std::move(*daemon);
}

Result<std::optional<ProcessHandle>> findDaemon(const std::string& pidFile) {
  // Without either file, or with one that is not what the daemon makes, no daemon is proven
  // to own the pid file, whatever the reason, unless the reason is that nothing could be
  // opened at all.
  const Result<quillet::UniqueFd> fd = openPidFile(pidFile, O_RDONLY);
  if (!fd) return noDaemonUnless(fd.failure());
  const std::string lockPath = lockFilePath(pidFile);
  const Result<quillet::UniqueFd> lock = openLockFile(lockPath, false);
  if (!lock) return noDaemonUnless(lock.failure());
  // The pid file passes the claim's checks too: one link, and the lock file's owner, who is
  // this process's effective user unless it is root.
  struct stat pidStatus {};
  struct stat lockStatus {};
  if (::fstat(fd->Get(), &pidStatus) != 0 || ::fstat(lock->Get(), &lockStatus) != 0 ||
      pidStatus.st_nlink != 1 || pidStatus.st_uid != lockStatus.st_uid) {
    return std::optional<ProcessHandle>();
  }
  // A daemon that has just taken the lock rewrites the file a moment later: while the lock is
  // held by someone other than the process the file names, a changed id is looked at again.
  int64_t id = readPid(fd->Get());
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<std::optional<ProcessHandle>> daemon = daemonOf(lock->Get(), lockPath, id);
    if (daemon && *daemon && !runsAs(**daemon, lockStatus.st_uid)) {
      return std::optional<ProcessHandle>();
    }
    if (!daemon || *daemon) return daemon;
    const Result<pid_t> holder = queryLockHolder(lock->Get(), lockPath);
    if (!holder) return holder.failure();
    if (*holder == 0) break;
    const int64_t again = readPid(fd->Get());
    if (again == id) break;
    id = again;
  }
  return std::optional<ProcessHandle>();
}

Result<Claimable> checkClaimable(const std::string& pidFile) {
  struct stat status {};
  if (pidFile.ends_with('/') ||
      (::stat(pidFile.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
    return Failure("open", pidFile, EISDIR);
  }
  Claimable made;
  Result<quillet::UniqueFd> lock = openLockFile(lockFilePath(pidFile), true, &made.madeLock);
  if (!lock) return lock.failure();
  made.lock = std::move(*lock);
  // A launch refused for its pid file leaves no lock file it made behind.
  const auto refuse = [&](Failure failure) -> Result<Claimable> {
    removeMade(pidFile, made);
    return failure;
  };
  if (::lstat(pidFile.c_str(), &status) != 0) {
    if (errno != ENOENT) return refuse(errnoFailure("open", pidFile));
    made.madePidFile = true;
    return made;
  }
  if (!S_ISREG(status.st_mode)) return refuse(Failure("open", pidFile, "not a regular file"));
  if (status.st_nlink != 1) return refuse(Failure("open", pidFile, EMLINK));
  // Another user's file is replaced by the daemon's own, where the directory allows that (see
  // replacePidFile).
  if (status.st_uid != ::geteuid()) {
    if (const int error = replaceRefusal(pidFile, status); error != 0) {
      return refuse(Failure("replace", pidFile, error, whyReplaced(status)));
    }
    return made;
  }
  const quillet::UniqueFd fd(
      ::open(pidFile.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno != ENOENT) return refuse(errnoFailure("open", pidFile));
  return made;
}

void removeMade(const std::string& pidFile, const Claimable& made) {
  if (!made.lock || (!made.madeLock && !made.madePidFile)) return;
  // While this process holds the lock no daemon can, and a daemon writes the pid file only
  // while it holds the lock; one that opened the lock file before the removal finds, once it
  // has the lock, that its path names no file, and makes a new one (claimPidFile).
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(made.lock.Get(), F_SETLK, &whole) != 0) return;
  if (made.madePidFile) ::unlink(pidFile.c_str());
  const std::string lockPath = lockFilePath(pidFile);
  if (made.madeLock && isFileAt(made.lock.Get(), lockPath)) ::unlink(lockPath.c_str());
  whole.l_type = F_UNLCK;
  ::fcntl(made.lock.Get(), F_SETLK, &whole);
}

PidFileClaim claimPidFile(const std::string& pidFile) {
  PidFileClaim claim;
  const std::string lockPath = lockFilePath(pidFile);
  // A failed launch removes the lock file it made while holding its lock; a lock taken on the
  // removed file would prove nothing, so the claim is made again on the file now there.
  for (int attempt = 0;; ++attempt) {
    Result<quillet::UniqueFd> lock = openLockFile(lockPath, true);
    if (!lock) {
      claim.failure.emplace(lock.failure());
      return claim;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock->Get(), F_SETLK, &whole) != 0) {
      if (errno == EAGAIN || errno == EACCES) {
        claim.heldByAnother = true;
      } else {
        claim.failure.emplace(errnoFailure("fcntl F_SETLK", lockPath));
      }
      return claim;
    }
    if (isFileAt(lock->Get(), lockPath) || attempt == 2) {
      claim.lock = std::move(*lock);
      break;
    }
  }
  if (const Result<> written = writePidFile(pidFile, std::to_string(::getpid())); !written) {
    claim.failure.emplace(written.failure());
  }
  return claim;
}

Result<Binding> bindTaskToDaemon(const char* pidFile, pid_t knownDaemon) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    const int error = errno;
    return Failure("prctl", error);
  }
  // The daemon may have ended before the call. Once the task knows its daemon (from its
  // constructors on) the parent says so; before, the daemon's lock no longer names the parent.
  // A daemon that holds no lock hands on an empty path: there is nothing to check, and its
  // task is bound from the call on; so is the task of one whose lock file cannot be opened,
  // which proves nothing either way.
  if (knownDaemon != 0) return ::getppid() == knownDaemon ? Binding::kBound : Binding::kDaemonGone;
  if (pidFile != nullptr && *pidFile == '\0') return Binding::kBound;
  const Result<pid_t> holder = lockHolderOf(
      lockFilePath(pidFile != nullptr ? std::string(pidFile) : pidFilePath(startedProgramPath())));
  return !holder || *holder == ::getppid() ? Binding::kBound : Binding::kDaemonGone;
}

}  // namespace tolvane::internal

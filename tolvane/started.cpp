// What the process started with; see internal/started.h.

#include "tolvane/internal/started.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>

namespace tolvane::internal {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

constinit Started processStart;

// The value in an environment entry of the variable name ("name=value"), or nullptr when the
// entry is another variable's.
const char* valueIn(const char* entry, std::string_view name) {
  for (char c : name) {
    if (*entry++ != c) return nullptr;
  }
  return *entry == '=' ? entry + 1 : nullptr;
}

// Keeps the entries left in environ in an array of its own, for what is passed on: the host may
// change its environment later (setenv for a library of its own, or from another thread,
// which no reader could follow safely), and what a service passes on is what it was handed.
// The strings are the ones environ holds: setenv and putenv never change a string in place.
// After a secure exec the environment is the invoking user's, and nothing is kept to be passed
// on. malloc, which cannot throw, and never freed: the array lives as long as the process.
void keepEnvironment(char** entries, std::size_t count) {
  if (::getauxval(AT_SECURE) != 0) return;
  auto* kept = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
  if (kept == nullptr) return;
  if (count > 0) std::memcpy(kept, entries, count * sizeof(char*));
  kept[count] = nullptr;
  processStart.environment = kept;
}

// Takes the protocol variables out of the environment once they are kept here:
// programs that the host starts from the task or the daemon then start as ordinary programs.
// One pass over environ: the first entry of a variable gives its value (as getenv would find
// it), every entry of it is dropped (as unsetenv would), and the others keep their order. The
// strings stay valid: only environ's array changes. Runs before main, when no other thread
// can be changing the environment.
void takeProtocolVariables() {
  const struct {
    std::string_view name;
    const char** value;
  } variables[] = {{kRoleVar, &processStart.role},
                   {kArgsVar, &processStart.taskArgs},
                   {kPidFileVar, &processStart.pidFile},
                   {kNotifyVar, &processStart.notifySocket}};
  if (environ != nullptr) {
    char** kept = environ;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      bool protocol = false;
      for (const auto& variable : variables) {
        if (const char* value = valueIn(*entry, variable.name)) {
          if (*variable.value == nullptr) *variable.value = value;
          protocol = true;
          break;
        }
      }
      if (!protocol) *kept++ = *entry;
    }
    *kept = nullptr;
    keepEnvironment(environ, static_cast<std::size_t>(kept - environ));
  }
  processStart.captured = true;
}

// Resolves the name the program was started with into processStart.programFile. After a
// secure exec (set-user-ID, set-group-ID or a file capability) the name is the caller's to
// race, and is not used. The resolved name is kept for the process's life.
void resolveProgramFile() {
  if (::getauxval(AT_SECURE) != 0) return;
  // The kernel hands the name's address over as an integer.
  const auto* name =
      reinterpret_cast<const char*>(::getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
  if (name != nullptr) processStart.programFile = ::realpath(name, nullptr);
}

// True when path names the very file this process runs, by device and inode.
bool isRunningFile(const std::string& path) {
  struct stat named {};
  struct stat running {};
  return ::stat(path.c_str(), &named) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
         named.st_dev == running.st_dev && named.st_ino == running.st_ino;
}

}  // namespace

void captureStart(int argc, char** argv) {
  processStart.argc = argc;
  processStart.argv = argv;
  takeProtocolVariables();
  resolveProgramFile();
}

const Started& started() {
  if (!processStart.captured) {
    takeProtocolVariables();
    resolveProgramFile();
  }
  return processStart;
}

std::vector<std::string> passedEnvironment(bool whole, const std::vector<std::string>& names) {
  std::vector<std::string> passed;
  char** entry = started().environment;
  if (entry == nullptr || (!whole && names.empty())) return passed;
  std::set<std::string_view> seen;
  for (; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == 0 || equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (std::ranges::find(kNeverPassed, name) != std::end(kNeverPassed)) continue;
    if (!whole && std::ranges::find(names, name) == names.end()) continue;
    if (seen.insert(name).second) passed.emplace_back(text);
  }
  return passed;
}

Role roleOf(const char* value) {
  if (value == nullptr || *value == '\0') return Role::kMaster;
  return value == kDaemonRole ? Role::kDaemon : Role::kTask;
}

std::string joinArgs(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0].empty()) return std::string(1, kArgsEscape);
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ';';
    for (const char c : args[i]) {
      if (c == ';' || c == kArgsEscape) joined += kArgsEscape;
      joined += c;
    }
  }
  return joined;
}

std::vector<std::string> splitArgs(std::string_view joined) {
  std::vector<std::string> parts;
  if (joined.empty()) return parts;
  parts.emplace_back();
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const char c = joined[i];
    if (c == ';') {
      parts.emplace_back();
    } else if (c != kArgsEscape) {
      parts.back() += c;
    } else if (i + 1 < joined.size()) {
      const char next = joined[i + 1];
      if (next != ';' && next != kArgsEscape) parts.back() += c;
      parts.back() += next;
      ++i;
    }
  }
  return parts;
}

// The kernel marks a removed program file by appending " (deleted)" to its path: that is taken
// off only when the path as given is not the running file, so that a program whose own name
// ends so is still itself.
std::string programPath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  if (path.ends_with(kDeleted) && !isRunningFile(path)) path.resize(path.size() - kDeleted.size());
  return path;
}

// For a program file that stays where it was started the two are one path. The name needs no
// look at /proc, whose entries the kernel makes afresh for each new process: for a control
// command that look alone would cost more than finding and signalling its daemon. A program
// started through a descriptor (fexecve) may have no name that still resolves; it falls back.
std::string startedProgramPath() {
  const char* resolved = started().programFile;
  return resolved != nullptr ? std::string(resolved) : programPath();
}

}  // namespace tolvane::internal

// Running a program of the build as another user. That user may not reach the build tree at
// all (a checkout in a 0700 home directory), so what it runs must sit in a scratch directory
// it can reach: a copy of the program and, in a shared-library build, copies of the kit's
// libraries, which the build's programs also look for beside themselves ($ORIGIN in their
// run path; the daemon and the task start with an environment of their own, so
// LD_LIBRARY_PATH would not reach them). Header-only, for test programs; not thread-safe.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvane_test {

// The other user: nobody, with no supplementary groups.
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

// Drops this process to the other user for good; for a forked child before its exec.
inline bool becomeOtherUser() {
  return setgroups(0, nullptr) == 0 && setgid(kOtherGid) == 0 && setuid(kOtherUid) == 0;
}

// Makes dir, which holds the copies of the programs to run, usable by the other user: the
// kit's shared libraries (when the build has them) are copied in beside the programs, and
// dir, the programs and the libraries become readable and searchable by everyone (nothing
// else in dir is changed). Returns why that cannot work,
// for the test to skip with, or "" when it can: every directory above dir must let others
// through.
inline std::string shareWithOtherUser(const std::string& dir,
                                      std::initializer_list<std::string> programs) {
  namespace fs = std::filesystem;
  for (fs::path up = fs::path(dir).parent_path(); !up.empty(); up = up.parent_path()) {
    struct stat st {};
    if (stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return "another user cannot reach " + up.string() + " (set TMPDIR to a place it can)";
    }
    if (up == up.root_path()) break;
  }
  std::error_code failed;
#ifdef KIT_SHARED_LIBS
  // The libraries under the names the programs ask for (their sonames), separated by ':'.
  std::string_view libs = KIT_SHARED_LIBS;
  while (!libs.empty()) {
    const size_t end = std::min(libs.find(':'), libs.size());
    const fs::path lib(libs.substr(0, end));
    libs.remove_prefix(std::min(end + 1, libs.size()));
    const fs::path copy = fs::path(dir) / lib.filename();
    fs::copy_file(lib, copy, fs::copy_options::overwrite_existing, failed);
    if (failed) return "copy " + lib.string() + ": " + failed.message();
    fs::permissions(copy, fs::perms(0755), failed);
    if (failed) return "chmod " + copy.string() + ": " + failed.message();
  }
#endif
  for (const std::string& program : programs) {
    fs::permissions(program, fs::perms(0755), failed);
    if (failed) return "chmod " + program + ": " + failed.message();
  }
  fs::permissions(dir, fs::perms(0755), failed);
  if (failed) return "chmod " + dir + ": " + failed.message();
  return "";
}

}  // namespace tolvane_test

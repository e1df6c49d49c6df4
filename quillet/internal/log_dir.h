// Internal: the directory part of a log file's path, the one the file appender creates before
// its first open. A pure function of its argument. Not installed.
#pragma once

#include <string>
#include <string_view>

namespace quillet::internal {

// The directory part of a log file's path as written (up to its last "/"): "." for a bare
// file name, "/" for a file in the root. It is not cleaned: "a/../b" walks through "a", so
// "a" must exist for the open to succeed, and a symbolic link before ".." keeps its meaning.
std::string logDirOf(std::string_view path);

}  // namespace quillet::internal

// Failure's rendering, the one text every report of a failure is made of.

#include "tolvane/internal/failure.h"

#include <cerrno>
#include <system_error>

namespace tolvane::internal {

std::string Failure::text() const {
  std::string text = step;
  if (path) text += " " + *path;
  if (error != 0) {
    text += ": " + std::generic_category().message(error);
    if (!explanation.empty()) text += " (" + explanation + ")";
  } else if (!explanation.empty()) {
    text += ": " + explanation;
  }
  return text;
}

Failure errnoFailure(const char* step, const std::string& path) {
  const int error = errno;
  return Failure(step, path, error);
}

}  // namespace tolvane::internal

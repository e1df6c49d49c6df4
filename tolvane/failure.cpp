// Failure's rendering, the one text every report of a failure is made of.

#include "tolvane/internal/failure.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace tolvane::internal {

Failure::Failure(const char* step, const std::string& path, int error, std::string_view explanation)
    : step(step), path(path), error(error), explanation(explanation) {}

Failure::Failure(const char* step, const std::string& path, std::string_view explanation)
    : step(step), path(path), error(0), explanation(explanation) {}

Failure::Failure(const char* step, int error) : step(step), error(error) {}

Failure::Failure(const Failure& other) = default;
Failure::Failure(Failure&& other) noexcept = default;
Failure& Failure::operator=(const Failure& other) = default;
Failure& Failure::operator=(Failure&& other) noexcept = default;
Failure::~Failure() = default;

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

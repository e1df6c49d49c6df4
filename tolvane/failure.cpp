// Failure's rendering, the one text every report of a failure is made of.

#include "tolvane/internal/failure.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace tolvane::internal {

Failure::Failure(const char* step, std::string_view path, int error, std::string_view explanation)
    : step(step), path(path), error(error), explanation(explanation) {}

// Passes error 0, which text() reads as no system error, so the explanation alone follows the
// colon.
Failure::Failure(const char* step, std::string_view path, std::string_view explanation)
    : Failure(step, path, 0, explanation) {}

// Leaves path unset, and text() then goes straight from the step to the error's message.
Failure::Failure(const char* step, int error) : step(step), error(error) {}

Failure::Failure(const Failure& other) = default;
Failure::Failure(Failure&& other) noexcept = default;
Failure& Failure::operator=(const Failure& other) = default;
Failure& Failure::operator=(Failure&& other) noexcept = default;
Failure::~Failure() = default;

std::string Failure::text() const {
  std::string text = step;
  if (path) text.append(" ").append(*path);
  // With ENAMETOOLONG, the system's message comes first and the explanation follows in
  // parentheses; with error 0 and no explanation, the text ends after the step and path.
  if (error != 0) {
    text.append(": ").append(std::generic_category().message(error));
    if (!explanation.empty()) text.append(" (").append(explanation).append(")");
  } else if (!explanation.empty()) {
    text.append(": ").append(explanation);
  }
  return text;
}

Failure errnoFailure(const char* step, const std::string& path) {
  // Read before the Failure is built, as work done there could overwrite errno.
  const int error = errno;
  return Failure(step, path, error);
}

}  // namespace tolvane::internal

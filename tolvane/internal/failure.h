// The one failure type of the supervisor: the step or call that failed, the path it was made
// on where there is one, the error number, and an explanation for what no error number says
// ("not a regular file") or says only in part (an E2BIG with its sizes). Fallible functions
// return a Result, a value or a Failure; none of them prints, logs or ends the process with
// it: the role's top level decides, and reports it with Failure::text, the only rendering.
// Depends on nothing else of the supervisor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tolvane::internal {

struct Failure {
  // A failed call on path: the error number says why, and the explanation, if any, adds to it.
  Failure(const char* step, std::string_view path, int error, std::string_view explanation = {});
  // A failure on path that no error number describes.
  Failure(const char* step, std::string_view path, std::string_view explanation);
  // A failed call on no path.
  Failure(const char* step, int error);
  // Out of line, as the constructors are: a failure is made and passed on in many places,
  // and its strings' code is kept in one.
  Failure(const Failure& other);
  Failure(Failure&& other) noexcept;
  Failure& operator=(const Failure& other);
  Failure& operator=(Failure&& other) noexcept;
  ~Failure();

  // "step path: reason", the reason being the error's text, with the explanation after it in
  // parentheses when there are both, else the explanation: "open /run/x.pid: Permission
  // denied", "open /run/x.pid.lock: owned by another user".
  std::string text() const;

  const char* step;                 // a name in the code: "open", "execve", "start daemon"
  std::optional<std::string> path;  // the path it was made on; an empty one is still shown
  int error;                        // errno; 0 when the explanation alone says why
  std::string explanation;          // besides the error's text, or in its place
};

// The failure of step on path that errno describes: errno is read before anything else is
// done, so that nothing made for the report can change it first.
Failure errnoFailure(const char* step, const std::string& path);

// The value of a step that yields nothing but its success.
struct Done {};

// A value, or the Failure that kept it from being made. Like an optional, it is tested before
// its value is used; the value of a failed result is not there to be taken.
template <typename T = Done>
class Result {
 public:
  Result(T value) : outcome(std::move(value)) {}
  Result(Failure failure) : outcome(std::move(failure)) {}

  explicit operator bool() const { return std::holds_alternative<T>(outcome); }
  T& operator*() { return *std::get_if<T>(&outcome); }
  const T& operator*() const { return *std::get_if<T>(&outcome); }
  T* operator->() { return std::get_if<T>(&outcome); }
  const T* operator->() const { return std::get_if<T>(&outcome); }
  const Failure& failure() const { return *std::get_if<Failure>(&outcome); }

 private:
  std::variant<T, Failure> outcome;
};

}  // namespace tolvane::internal

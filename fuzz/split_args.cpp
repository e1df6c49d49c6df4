// The task's arguments as they travel in t_args. Any list of arguments (the input cut at each
// NUL, which no argument can hold) comes back from its joined form as it was, and one whose
// arguments hold neither ";" nor the escape keeps the plain ";"-joined form. Any value (the
// input itself, as a hand-written t_args) splits without fault, and one without the escape
// splits at every ";": its pieces joined with ";" give the value back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "tolvane/internal/started.h"

namespace {

using tolvane::internal::joinArgs;
using tolvane::internal::kArgsEscape;
using tolvane::internal::splitArgs;

// The arguments of the input: each NUL ends one, and what follows the last NUL is one more
// when it is not empty; so "" is no argument and a lone NUL one empty argument.
std::vector<std::string> argumentsOf(std::string_view input) {
  std::vector<std::string> args;
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return args;
}

std::string plainJoin(const std::vector<std::string>& pieces) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += ';';
    joined += pieces[i];
  }
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> args = argumentsOf(input);
  const std::string joined = joinArgs(args);
  kit_fuzz::require(joined.find('\0') == std::string::npos, "the joined form holds no NUL");
  kit_fuzz::require(splitArgs(joined) == args, "the arguments come back as they were");
  const bool plain = std::none_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg.find_first_of(std::string{';', kArgsEscape}) != std::string::npos;
  });
  if (plain && !(args.size() == 1 && args[0].empty())) {
    kit_fuzz::require(joined == plainJoin(args), "plain arguments keep the plain form");
  }

  const std::vector<std::string> pieces = splitArgs(input);
  if (input.empty()) {
    kit_fuzz::require(pieces.empty(), "an empty value carries no arguments");
  } else if (input.find(kArgsEscape) == std::string_view::npos) {
    for (const std::string& piece : pieces) {
      kit_fuzz::require(piece.find(';') == std::string::npos, "no piece holds a ';'");
    }
    kit_fuzz::require(plainJoin(pieces) == input, "the pieces joined with ';' are the value");
  }
  return 0;
}

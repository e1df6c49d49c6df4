// The task's arguments as they travel in t_args: splitting at every ";" loses nothing and
// invents nothing, so joining the pieces with ";" gives the value back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "tolvane/internal/started.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view joined(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> pieces = tolvane::internal::splitArgs(joined);
  if (joined.empty()) {
    kit_fuzz::require(pieces.empty(), "an empty value carries no arguments");
    return 0;
  }
  std::string rejoined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    kit_fuzz::require(pieces[i].find(';') == std::string::npos, "no piece holds a ';'");
    if (i > 0) rejoined += ';';
    rejoined += pieces[i];
  }
  kit_fuzz::require(rejoined == joined, "the pieces joined with ';' are the value");
  return 0;
}

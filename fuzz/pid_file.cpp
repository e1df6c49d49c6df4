// The pid file's contents: the whole text must be an optional sign and decimal digits within
// 64 bits to name a number, and a negative number never names a process. Anything else reads
// as 0, without a crash.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "check.h"
#include "tolvane/internal/pid_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::int64_t got = tolvane::internal::parsePid(text);

  // The same reading done another way: digits accumulated in 128 bits.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool number = !digits.empty();
  __int128 value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9' || value > std::numeric_limits<std::int64_t>::max()) {
      number = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  number = number && value <= std::numeric_limits<std::int64_t>::max();
  const std::int64_t expected = number && !negative ? static_cast<std::int64_t>(value) : 0;
  kit_fuzz::require(got == expected, "the pid is the text read as a plain decimal number");
  return 0;
}

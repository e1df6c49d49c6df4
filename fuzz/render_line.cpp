// The line renderer: the fast path (renderLine, into a fixed per-thread buffer when the line
// fits) must give byte for byte the plain formatter's line (formatTo) between the prefix and
// the suffix, for any category, level, values and time point; the line must start with the
// nineteen-character time text of its local clock reading, hold the category and the raw
// message with their control characters escaped, and be one text line: its one line feed at
// its end, and no other control character in it.
//
// The input is read front to back as a few events; past its end every read yields zeros.
// Each event is:
//   u8 mode    bits 0-1: 0 no colour, 1 a console colour and its reset, 2 a prefix and a
//              suffix read from the input, 3 a prefix only; bit 2: the time is the previous
//              event's plus an i32 number of ticks, at the previous offset (the time text's
//              cache); otherwise an i64 of ticks and an i64 offset in seconds follow
//   i32 level
//   text       the category
//   u8 count   of values, each a u8 kind and its payload: 0-2 a text, 3 an i64, 4 a u64,
//              5 a bool (u8), 6 a double (its 8 bytes), 7 an error value (a text), 8 a float
//              (its 4 bytes), 9 an address (a u64), 10 nullptr
// A text is a u16 length (modulo 2048) and that many bytes.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "check.h"
#include "quillet/internal/line.h"
#include "quillet/quillet.h"

namespace {

using kit_fuzz::require;
using quillet::LogEvent;
using quillet::Value;
using Clock = std::chrono::system_clock;
using Ticks = Clock::duration::rep;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

  bool empty() const { return left_ == 0; }

  template <class T>
  T take() {
    T value{};
    const std::size_t n = std::min(sizeof value, left_);
    if (n > 0) std::memcpy(&value, data_, n);
    skip(n);
    return value;
  }

  std::string text() {
    const std::size_t wanted = take<std::uint16_t>() % 2048;
    const std::size_t n = std::min(wanted, left_);
    std::string out(reinterpret_cast<const char*>(data_), n);
    skip(n);
    return out;
  }

 private:
  void skip(std::size_t n) {
    data_ += n;
    left_ -= n;
  }

  const std::uint8_t* data_;
  std::size_t left_;
};

constexpr std::array<std::string_view, 5> kColours = {
    "\x1b[1;31m", "\x1b[1;33m", "\x1b[1;32m", "\x1b[1;34m", "\x1b[1;35m",
};
constexpr std::string_view kReset = "\x1b[0m";

const char* levelName(int level) {
  constexpr std::array<const char*, 6> kNames = {"off", "error", "warn", "info", "debug", "trace"};
  return level >= 0 && level < 6 ? kNames[static_cast<std::size_t>(level)] : "Unknown";
}

// The time text of a moment, worked out apart from the library: exact 128-bit arithmetic,
// readings outside the years 0000 to 9999 shown as the nearer end, and the C library's
// calendar.
std::string expectedTime(const quillet::Timestamp& ts) {
  using namespace std::chrono;
  constexpr __int128 kPerSecond = duration_cast<Clock::duration>(1s).count();
  constexpr __int128 kFirst = -62167219200;  // 0000-01-01 00:00:00
  constexpr __int128 kLast = 253402300799;   // 9999-12-31 23:59:59
  const __int128 ticks = ts.Time.time_since_epoch().count();
  __int128 second = ticks / kPerSecond;
  if (ticks % kPerSecond < 0) --second;
  const __int128 local = std::clamp(second + ts.UtcOffset.count(), kFirst, kLast);
  const std::time_t t = static_cast<std::time_t>(local);
  std::tm tm{};
  require(gmtime_r(&t, &tm) != nullptr, "the C library reads every shown moment");
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The escaped form of text, worked out apart from the library: C0 controls and DEL, and C1
// controls in UTF-8 (0xc2 0x80-0x9f), as \n, \r, \t or \xHH per byte.
std::string expectedEscaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    char hex[16];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c1) {
      std::snprintf(hex, sizeof hex, "\\xc2\\x%02x", static_cast<unsigned char>(text[++i]));
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether line is one text line: a line feed at its end, and nothing else that a terminal or
// a reader of lines would take for a control.
bool oneTextLine(std::string_view line) {
  if (line.empty() || line.back() != '\n') return false;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) return false;
    const auto next = static_cast<unsigned char>(line[i + 1]);
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return false;
  }
  return true;
}

Value takeValue(Input& in) {
  switch (in.take<std::uint8_t>() % 11) {
    case 3:
      return in.take<std::int64_t>();
    case 4:
      return in.take<std::uint64_t>();
    case 5:
      return (in.take<std::uint8_t>() & 1) != 0;
    case 6:
      return in.take<double>();  // NaNs and infinities included
    case 7:
      return quillet::ErrorText{in.text()};
    case 8:
      return in.take<float>();
    case 9:
      return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(in.take<std::uint64_t>()));
    case 10:
      return nullptr;
    default:
      return in.text();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Ticks previousTicks = 0;
  std::chrono::seconds previousOffset{0};
  for (int eventNumber = 0; eventNumber < 8 && (eventNumber == 0 || !in.empty()); ++eventNumber) {
    const auto mode = in.take<std::uint8_t>();
    Ticks ticks = 0;
    std::chrono::seconds offset{0};
    if ((mode & 4) != 0) {
      const __int128 moved = static_cast<__int128>(previousTicks) + in.take<std::int32_t>();
      ticks = static_cast<Ticks>(std::clamp<__int128>(moved, std::numeric_limits<Ticks>::min(),
                                                      std::numeric_limits<Ticks>::max()));
      offset = previousOffset;
    } else {
      ticks = in.take<std::int64_t>();
      offset = std::chrono::seconds{in.take<std::int64_t>()};
    }
    previousTicks = ticks;
    previousOffset = offset;

    LogEvent event;
    event.Level = in.take<std::int32_t>();
    event.Ts = quillet::Timestamp{Clock::time_point{Clock::duration{ticks}}, offset};
    event.Category = in.text();
    const std::size_t count = in.take<std::uint8_t>() % 16;
    for (std::size_t i = 0; i < count; ++i) event.Data.push_back(takeValue(in));

    std::string prefix;
    std::string suffix;
    switch (mode & 3) {
      case 1:
        prefix = kColours[static_cast<unsigned>(event.Level) % kColours.size()];
        suffix = kReset;
        break;
      case 2:
        prefix = in.text();
        suffix = in.text();
        break;
      case 3:
        prefix = in.text();
        break;
      default:
        break;
    }

    std::string plain;
    quillet::FormatLine(plain, quillet::internal::viewOf(event));
    require(plain.size() > 21 && plain.front() == '[' && plain[20] == ']',
            "the time text is nineteen characters in brackets");
    require(plain.substr(1, 19) == expectedTime(event.Ts), "the time text is the local reading");
    const std::string head =
        "] " + expectedEscaped(event.Category) + " : " + levelName(event.Level) + " - ";
    require(plain.compare(20, head.size(), head) == 0, "category and level follow the time");
    std::string message;
    quillet::internal::appendMessage(message, event.Data);
    require(plain.substr(20 + head.size()) == expectedEscaped(message) + "\n",
            "the message is the raw message, escaped");
    require(oneTextLine(plain), "the line is one text line");

    const std::string_view fast = quillet::internal::renderLine(event, prefix, suffix);
    require(fast == prefix + plain + suffix, "the fast path's line is the plain formatter's");
    if (prefix.empty() && suffix.empty()) {
      require(quillet::internal::renderLine(event) == plain, "no colour means the plain line");
    }
  }
  return 0;
}

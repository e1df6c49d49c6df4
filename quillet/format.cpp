// The line format shared by every appender (see internal/line.h), the level names, and the
// text forms of values.
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <time.h>

#include "quillet/internal/escape.h"
#include "quillet/internal/levels.h"
#include "quillet/internal/line.h"
#include "quillet/quillet.h"

namespace quillet {
namespace {

// Two digits of n at p.
void put2(char* p, unsigned n) {
  p[0] = static_cast<char>('0' + n / 10 % 10);
  p[1] = static_cast<char>('0' + n % 10);
}

// The span of local clock readings the time text can show; a moment outside it shows as the
// nearer end, so that the text keeps its four-digit year and its nineteen characters for any
// time point and offset (time_point::min() and max() are common "never" values).
constexpr std::int64_t kFirstShown = -62167219200;  // 0000-01-01 00:00:00
constexpr std::int64_t kLastShown = 253402300799;   // 9999-12-31 23:59:59
static_assert(std::chrono::sys_seconds{std::chrono::seconds{kFirstShown}} ==
              std::chrono::sys_days{std::chrono::year{0} / 1 / 1});
static_assert(std::chrono::sys_seconds{std::chrono::seconds{kLastShown}} ==
              std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} +
                  std::chrono::seconds{86399});

using internal::getLogLevelStr;
using internal::LineState;
using internal::Rep;

// "YYYY-MM-DD HH:MM:SS" of the local clock reading.
std::string_view timeText(const Timestamp& ts) {
  return {internal::timeHead(internal::lineState, ts) + 1, 19};
}

template <class T>
void appendNumber(std::string& out, T n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
}

// A decimal form of a floating-point magnitude: the significant digits, and the power of ten
// of the first of them.
struct Decimal {
  char digits[17];
  int count = 0;
  int exponent = 0;
};

// magnitude rounded to the given number of significant digits by the C library's correctly
// rounded printf (a float widens to a double exactly, so it is rounded from its own value).
// printf writes the decimal point of the caller's locale, which may be any text, so only the
// digits before the exponent are taken, and never more than 17.
Decimal rounded(double magnitude, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", digits - 1, magnitude);
  Decimal r;
  const char* p = text;
  for (; *p != '\0' && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9' && r.count < digits) r.digits[r.count++] = *p;
  }
  r.exponent = *p == 'e' ? std::atoi(p + 1) : 0;
  return r;
}

// Reads text the way a value of type F is read back: strtof for a float, so that the text is
// rounded to a float once and not first to a double.
double readAs(double, const char* text) { return std::strtod(text, nullptr); }
float readAs(float, const char* text) { return std::strtof(text, nullptr); }

// Whether decimal reads back as magnitude. It is read as a whole number and a power of ten,
// which has no decimal point for a locale to read differently.
template <class F>
bool readsBack(const Decimal& decimal, F magnitude) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*se%d", decimal.count, decimal.digits,
                decimal.exponent - (decimal.count - 1));
  return readAs(magnitude, text) == magnitude;
}

// The decimal of as many digits one unit above (by 1) or below (by -1) decimal.
Decimal neighbour(const Decimal& decimal, int by) {
  std::uint64_t low = 1;  // the least number of decimal.count digits
  for (int i = 1; i < decimal.count; ++i) low *= 10;
  std::uint64_t m = 0;
  for (int i = 0; i < decimal.count; ++i)
    m = m * 10 + static_cast<unsigned>(decimal.digits[i] - '0');
  Decimal r = decimal;
  m = by > 0 ? m + 1 : m - 1;
  if (m == 10 * low) {
    m = low;
    ++r.exponent;
  } else if (m < low) {
    m = 10 * low - 1;
    --r.exponent;
  }
  for (int i = decimal.count - 1; i >= 0; --i, m /= 10)
    r.digits[i] = static_cast<char>('0' + m % 10);
  return r;
}

// The shortest decimal that reads back as magnitude, nearest to it among those as short. A
// normal value's spacing is finer than digits10 digits can tell (15 for a double, 6 for a
// float), so the value rounded to digits10 digits, less its trailing zeros, is the shortest
// form whenever any form that short reads back; below the normal range every length is tried.
// Longer, the rounded value can miss where the decimal next to it on the other side reads
// back: next to a power of two the values below are spaced half as wide as those above.
// max_digits10 digits (17, or 9) always read back.
template <class F>
Decimal shortest(F magnitude) {
  using Limits = std::numeric_limits<F>;
  const int fewest = magnitude < Limits::min() ? 1 : Limits::digits10;
  for (int digits = fewest; digits < Limits::max_digits10; ++digits) {
    const Decimal r = rounded(magnitude, digits);
    if (readsBack(r, magnitude)) return r;
    if (digits > Limits::digits10 && r.count == digits) {
      for (int by : {1, -1}) {
        if (const Decimal n = neighbour(r, by); readsBack(n, magnitude)) return n;
      }
    }
  }
  return rounded(magnitude, Limits::max_digits10);
}

// The shortest text that reads back as d (a double or a float, each in its own precision), in
// the form std::to_chars(d) gives it: fixed or scientific notation, whichever is shorter
// (fixed on a tie), in every locale. Made from the C library's printf and strtod and not by
// std::to_chars, whose floating-point tables and libm would otherwise be part of every program
// that logs, floating point or not.
template <class F>
void appendShortest(std::string& out, F d) {
  if (std::isnan(d)) {
    out += std::signbit(d) ? "-nan" : "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  const bool negative = std::signbit(d);
  const Decimal decimal = shortest(std::fabs(d));
  const char* significant = decimal.digits;
  std::size_t count = static_cast<std::size_t>(decimal.count);
  while (count > 1 && significant[count - 1] == '0') --count;
  const int exponent = decimal.exponent;

  // Scientific: D[.DDD]e±XX, with at least two exponent digits.
  char scientific[32];
  std::size_t sciLength = 0;
  scientific[sciLength++] = significant[0];
  if (count > 1) {
    scientific[sciLength++] = '.';
    for (std::size_t i = 1; i < count; ++i) scientific[sciLength++] = significant[i];
  }
  sciLength += static_cast<std::size_t>(
      std::snprintf(scientific + sciLength, sizeof scientific - sciLength, "e%c%02d",
                    exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent));
  // Fixed: the digits around the point, or zeros after the point before them. A whole number
  // is written with its exact digits, which read back as well as the shortest digits padded
  // with zeros and are as long.
  char fixed[328];  // the largest double has 309 digits
  std::size_t fixedLength = 0;
  const int count10 = static_cast<int>(count);
  if (exponent >= count10 - 1) {
    fixedLength = static_cast<std::size_t>(
        std::snprintf(fixed, sizeof fixed, "%.0f", static_cast<double>(std::fabs(d))));
  } else if (exponent >= 0) {
    for (int i = 0; i < count10; ++i) {
      if (i == exponent + 1) fixed[fixedLength++] = '.';
      fixed[fixedLength++] = significant[i];
    }
  } else {
    fixed[fixedLength++] = '0';
    fixed[fixedLength++] = '.';
    for (int i = -1; i > exponent; --i) fixed[fixedLength++] = '0';
    for (std::size_t i = 0; i < count; ++i) fixed[fixedLength++] = significant[i];
  }
  if (negative) out += '-';
  if (fixedLength <= sciLength) {
    out.append(fixed, fixedLength);
  } else {
    out.append(scientific, sciLength);
  }
}

// An address as a stream shows a const void*: "0x" and its lowercase hex digits, "0" for
// null. At most 18 characters.
char* putAddress(char* p, std::uintptr_t bits) {
  if (bits == 0) {
    *p = '0';
    return p + 1;
  }
  char digits[2 * sizeof bits];
  int n = 0;
  for (; bits != 0; bits >>= 4) digits[n++] = "0123456789abcdef"[bits & 0xf];
  *p++ = '0';
  *p++ = 'x';
  while (n > 0) *p++ = digits[--n];
  return p;
}

constexpr std::string_view kNullptr = "nullptr";

// The second byte of a C1 control's UTF-8 form, after 0xc2.
bool isC1Trail(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0x9f;
}

void appendHexByte(std::string& out, unsigned char c) {
  const char text[4] = {'\\', 'x', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 0xf]};
  out.append(text, sizeof text);
}

// What putOther() does with each kind of value: puts it at p when it takes no more than room,
// and gives up (nullptr) otherwise and for the kinds left to the formatter.
struct PutOther {
  char* p;
  std::size_t room;

  char* operator()(const std::string&) const { return nullptr; }  // put by the builder itself
  char* operator()(std::int64_t n) const { return putNumber(n); }
  char* operator()(std::uint64_t n) const { return putNumber(n); }
  char* operator()(bool b) const { return putText(b ? "true" : "false"); }
  char* operator()(double) const { return nullptr; }  // floating point, made by the formatter
  char* operator()(const ErrorText& e) const { return putText(e.Message); }
  char* operator()(float) const { return nullptr; }
  // At most 18 characters.
  char* operator()(Address a) const { return room < 18 ? nullptr : putAddress(p, a.Bits); }
  char* operator()(std::nullptr_t) const { return putText(kNullptr); }

  template <class N>
  char* putNumber(N n) const {
    // 20 characters hold every 64-bit integer.
    return room < 20 ? nullptr : std::to_chars(p, p + 20, n).ptr;
  }
  char* putText(std::string_view text) const {
    return text.size() <= room ? internal::put(p, text) : nullptr;
  }
};

}  // namespace

void Value::AppendTo(std::string& out) const {
  struct Render {
    std::string& out;
    void operator()(const std::string& s) const { out += s; }
    void operator()(std::int64_t n) const { appendNumber(out, n); }
    void operator()(std::uint64_t n) const { appendNumber(out, n); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(double d) const { appendShortest(out, d); }
    void operator()(const ErrorText& e) const { out += e.Message; }
    void operator()(float f) const { appendShortest(out, f); }
    void operator()(Address a) const {
      char text[24];
      out.append(text, putAddress(text, a.Bits));
    }
    void operator()(std::nullptr_t) const { out += kNullptr; }
  };
  std::visit(Render{out}, v);
}

namespace internal {

// The thread's line state, beside the renderers that fill it.
constinit thread_local LineState lineState;

int levelOf(std::string_view name) noexcept {
  // Level names are ASCII: case is folded in ASCII alone, whatever the locale says.
  const auto sameLetter = [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  };
  for (const LevelRow& row : kLogLevelMap) {
    if (std::equal(name.begin(), name.end(), row.name.begin(), row.name.end(), sameLetter)) {
      return row.number;
    }
  }
  return kOff;
}

void appendMessage(std::string& out, std::span<const Value> data) {
  const Value* previous = nullptr;
  for (const Value& value : data) {
    // Texts carry their own spacing; only two non-texts side by side get a separator.
    if (previous != nullptr && !previous->IsText() && !value.IsText()) out += ' ';
    value.AppendTo(out);
    previous = &value;
  }
}

bool needsEscape(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && isC1Trail(text[i + 1])) return true;
  }
  return false;
}

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // the start of the run not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xc2 && i + 1 < text.size() && isC1Trail(text[i + 1]);
    if (c >= 0x20 && c != 0x7f && !c1) continue;
    out.append(text, plain, i - plain);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      appendHexByte(out, c);
      if (c1) appendHexByte(out, static_cast<unsigned char>(text[++i]));
    }
    plain = i + 1;
  }
  out.append(text, plain);
}

void formatTo(std::string& out, const EventView& event) {
  out += '[';
  out += timeText(event.Ts);
  out += "] ";
  if (needsEscape(event.Category)) [[unlikely]] {
    appendEscaped(out, event.Category);
  } else {
    out += event.Category;
  }
  out += " : ";
  out += getLogLevelStr(event.Level);
  out += " - ";
  // The message is escaped as a whole: two texts side by side may make a C1 control that
  // neither holds alone.
  const std::size_t message = out.size();
  appendMessage(out, event.Data);
  if (needsEscape(std::string_view(out).substr(message))) [[unlikely]] {
    const std::string raw = out.substr(message);
    out.resize(message);
    appendEscaped(out, raw);
  }
  out += '\n';
}

std::string format(const LogEvent& logEvent) {
  std::string line;
  formatTo(line, viewOf(logEvent));
  return line;
}

void makeHead(LineState& state, const Timestamp& ts) {
  using namespace std::chrono;
  constexpr Rep kPerSecond = duration_cast<system_clock::duration>(1s).count();
  static_assert(kPerSecond > 0, "the clock ticks at least once a second");
  const Rep ticks = ts.Time.time_since_epoch().count();
  // Whole seconds rounded down, in plain integers: chrono's own conversions overflow near
  // the ends of the tick range.
  const std::int64_t second = ticks / kPerSecond - (ticks % kPerSecond < 0 ? 1 : 0);
  std::int64_t local = 0;
  if (__builtin_add_overflow(second, ts.UtcOffset.count(), &local)) {
    local = ts.UtcOffset.count() < 0 ? kFirstShown : kLastShown;
  }
  local = std::clamp(local, kFirstShown, kLastShown);

  const sys_seconds at{seconds{local}};
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{at - day};

  char* p = state.head;
  *p++ = '[';
  const auto year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  put2(p, year / 100);
  put2(p + 2, year % 100);
  p[4] = '-';
  put2(p + 5, static_cast<unsigned>(ymd.month()));
  p[7] = '-';
  put2(p + 8, static_cast<unsigned>(ymd.day()));
  p[10] = ' ';
  put2(p + 11, static_cast<unsigned>(hms.hours().count()));
  p[13] = ':';
  put2(p + 14, static_cast<unsigned>(hms.minutes().count()));
  p[16] = ':';
  put2(p + 17, static_cast<unsigned>(hms.seconds().count()));
  p[19] = ']';
  p[20] = ' ';

  // The second's first tick is not representable in the lowest second, nor the next
  // second's in the highest; their spans end at the range's ends instead (where max() itself
  // then misses and is made afresh).
  if (__builtin_mul_overflow(second, kPerSecond, &state.cachedFrom)) {
    state.cachedFrom = std::numeric_limits<Rep>::min();
  }
  if (__builtin_mul_overflow(second + 1, kPerSecond, &state.cachedUntil)) {
    state.cachedUntil = std::numeric_limits<Rep>::max();
  }
  state.cachedOffset = ts.UtcOffset;
}

char* putOther(char* p, const char* limit, const Value::Storage& value) {
  return std::visit(PutOther{p, static_cast<std::size_t>(limit - p)}, value);
}

std::string_view renderLine(const EventView& event, std::string_view prefix,
                            std::string_view suffix, std::string& spill) {
  LineState& state = lineState;
  if (prefix.size() + event.Category.size() + suffix.size() <= kFixedRoom) {
    char* const start = put(state.line, prefix);
    if (char* end =
            buildLine(state, event, start, state.line + kLineCapacity - 1 - suffix.size())) {
      end = put(end, suffix);
      return {state.line, static_cast<std::size_t>(end - state.line)};
    }
  }
  spill.assign(prefix);
  formatTo(spill, event);
  spill += suffix;
  return spill;
}

std::string_view renderLine(const LogEvent& logEvent, std::string_view prefix,
                            std::string_view suffix) {
  thread_local std::string spill;
  // One huge line should not pin its memory for the rest of the thread's life.
  if (spill.capacity() > 64 * 1024) std::string().swap(spill);
  return renderLine(viewOf(logEvent), prefix, suffix, spill);
}

}  // namespace internal

void FormatLine(std::string& out, const EventView& event) { internal::formatTo(out, event); }

}  // namespace quillet

// The line format: time text, spacing of values, escaping, value forms, level names.
#include <locale.h>
#include <sys/wait.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "quillet/internal/levels.h"
#include "quillet/internal/line.h"
#include "quillet/quillet.h"

namespace {

using namespace std::chrono;
using quillet::LogEvent;
using quillet::Timestamp;
using quillet::Value;
using quillet::internal::format;

// 2026-03-09 14:05:07 on a clock at UTC.
const Timestamp kAfternoon{sys_days{2026y / 3 / 9} + 14h + 5min + 7s, 0s};

// One row of a table test: the event's category, level and values, and the text expected after the
// time. The loops put the fixed time text of kAfternoon in front, so expected begins with the
// category and must end with the line's own line feed.
struct FormatCase {
  const char* name;
  std::string category;
  int level;
  std::vector<Value> data;
  std::string expected;
};

TEST(Format, RendersCategoryLevelAndMessage) {
  // The wording of the error belongs to the standard library, so the expected line takes it from
  // message() instead of spelling it out.
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  // A space goes between two neighbours only when neither is a text: {1, 2} gives "1 2", but
  // {"n=", 5} gives "n=5" and {1, "x", 2} gives "1x2". A char counts as a text. An error code does
  // not, although it renders as words, so a space precedes the 3 that follows it.
  const std::vector<FormatCase> cases = {
      {"heartbeat", "task", 4, {"task running"}, "task : debug - task running\n"},
      {"two texts join", "c", 1, {"a", "b"}, "c : error - ab\n"},
      {"two numbers spaced", "c", 2, {1, 2}, "c : warn - 1 2\n"},
      {"text then number", "c", 3, {"n=", 5}, "c : info - n=5\n"},
      {"number text number", "c", 5, {1, "x", 2}, "c : trace - 1x2\n"},
      {"bool and float are not text", "c", 4, {true, 2.5, false}, "c : debug - true 2.5 false\n"},
      {"shortest float", "c", 4, {0.1, 1e21, -0.0}, "c : debug - 0.1 1e+21 -0\n"},
      {"integer extremes",
       "c",
       4,
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
       "c : debug - -9223372036854775808 18446744073709551615\n"},
      {"small integer types",
       "c",
       4,
       {static_cast<short>(-3), static_cast<unsigned char>(200), 7L},
       "c : debug - -3 200 7\n"},
      {"char is text", "c", 4, {'x', 1, 'y'}, "c : debug - x1y\n"},
      {"string kinds",
       "c",
       4,
       {std::string("s"), std::string_view("v"), static_cast<const char*>("p")},
       "c : debug - svp\n"},
      {"error values are not text",
       "c",
       4,
       {denied, 3},
       "c : debug - " + denied.message() + " 3\n"},
      {"exception message",
       "c",
       4,
       {"failed: ", std::runtime_error("boom")},
       "c : debug - failed: boom\n"},
      {"level off", "c", 0, {"x"}, "c : off - x\n"},
      {"level seven", "c", 7, {"x"}, "c : Unknown - x\n"},
      {"negative level", "c", -1, {"x"}, "c : Unknown - x\n"},
      {"empty category", "", 4, {"x"}, " : debug - x\n"},
      {"empty data", "c", 4, {}, "c : debug - \n"},
  };
  for (const auto& c : cases) {
    const LogEvent event{c.category, kAfternoon, c.level, c.data};
    EXPECT_EQ(format(event), "[2026-03-09 14:05:07] " + c.expected) << c.name;
  }
}

TEST(Format, TimeTextIsLocalTwentyFourHourClock) {
  struct Case {
    sys_seconds at;
    // Added to the UTC moment to get the local reading, so zones east of UTC are positive.
    seconds offset;
    const char* text;
  };
  // The offset has to be applied before the date is split off, since it can change day, month and
  // year. 23:30 on 31 December 2026 with 2h reads 01:30 on 1 January 2027, and 23:00 on 28
  // February 2024 with 1h lands on the leap day.
  const std::vector<Case> cases = {
      {sys_days{2026y / 3 / 9} + 9h + 5min + 7s, 0s, "2026-03-09 09:05:07"},
      {sys_days{2026y / 3 / 9} + 13h, 0s, "2026-03-09 13:00:00"},
      {sys_days{2026y / 12 / 31} + 23h + 59min + 59s, 0s, "2026-12-31 23:59:59"},
      {sys_days{2026y / 12 / 31} + 23h + 30min, 2h, "2027-01-01 01:30:00"},
      {sys_days{2026y / 1 / 1} + 3h, -5h, "2025-12-31 22:00:00"},
      {sys_days{2024y / 2 / 28} + 23h, 1h, "2024-02-29 00:00:00"},
  };
  for (const auto& c : cases) {
    // Fractions of a second never show.
    const LogEvent event{"c", Timestamp{c.at + 999ms, c.offset}, 4, {}};
    // Twenty-one characters are the nineteen of the time text and its two brackets.
    EXPECT_EQ(format(event).substr(0, 21), std::string("[") + c.text + "]") << c.text;
  }
}

// The clock's own range (in nanoseconds, about 1677 to 2262) shows as it is; an offset that
// carries a reading past the four-digit years shows as the nearer end of them. Either way the
// time text keeps its nineteen characters, and nothing on the way overflows.
TEST(Format, EveryTimePointAndOffsetRendersInFourDigitYears) {
  using Tp = system_clock::time_point;
  // Used as offsets on the epoch, these two bounds are themselves the reading shown. 86399 s is
  // the last second of a day, so one second more would need a fifth year digit and must be held at
  // this value.
  constexpr seconds kLast = (sys_days{9999y / 12 / 31} + 86399s).time_since_epoch();
  constexpr seconds kFirst = sys_days{0y / 1 / 1}.time_since_epoch();
  struct Case {
    Tp at;
    seconds offset;
    const char* text;
  };
  // Moments before the epoch round down, not towards zero: 1 ns before 1970 shows 23:59:59 of the
  // day before. The rows with seconds::max() and seconds::min() would overflow if offset and time
  // were simply added when both have the same sign. The row with 366 days reaches year 1 because
  // year 0 is a leap year in this calendar.
  const std::vector<Case> cases = {
      {Tp::max(), 0s, "2262-04-11 23:47:16"},
      {Tp::min(), 0s, "1677-09-21 00:12:43"},
      {Tp::max(), 14h, "2262-04-12 13:47:16"},
      {Tp::min(), -12h, "1677-09-20 12:12:43"},
      {Tp::min() + 1ns, 0s, "1677-09-21 00:12:43"},
      {Tp::max() - 1ns, 0s, "2262-04-11 23:47:16"},
      {Tp{} - 1ns, 0s, "1969-12-31 23:59:59"},
      {Tp{}, kLast, "9999-12-31 23:59:59"},
      {Tp{}, kLast + 1s, "9999-12-31 23:59:59"},
      {Tp{}, kFirst, "0000-01-01 00:00:00"},
      {Tp{}, kFirst - 1s, "0000-01-01 00:00:00"},
      {Tp{}, kFirst + 86400s * 366 + 1s, "0001-01-01 00:00:01"},
      {Tp::max(), seconds::max(), "9999-12-31 23:59:59"},
      {Tp::min(), seconds::min(), "0000-01-01 00:00:00"},
      {Tp::max(), seconds::min(), "0000-01-01 00:00:00"},
      {Tp::min(), seconds::max(), "9999-12-31 23:59:59"},
  };
  // Twice over, so that every case also follows a different one and is read from the cache.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const LogEvent event{"c", Timestamp{c.at, c.offset}, 4, {"x"}};
      const std::string expected = std::string("[") + c.text + "] c : debug - x\n";
      EXPECT_EQ(format(event), expected) << c.text;
      EXPECT_EQ(format(event), expected) << c.text;
      // renderLine is a second route to the same line, so it must agree with format byte for byte,
      // also straight after format has rendered the same moment.
      EXPECT_EQ(quillet::internal::renderLine(event), expected) << c.text;
    }
  }
}

// The shortest form of d, as std::to_chars gives it (in no locale), and what a Value makes of d.
std::string shortestOf(double d) {
  // The longest shortest form of a double has 24 characters, as in -2.2250738585072014e-308, so
  // the buffer cannot run out and ec needs no check.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars writes no terminating NUL; the returned end pointer is what gives the length.
  return std::string(buf, end);
}

// Goes through Value alone, without time, category or escaping, so a mismatch points at the number
// rendering itself.
std::string rendered(double d) {
  std::string out;
  quillet::Value(d).AppendTo(out);
  return out;
}

// A double renders exactly as std::to_chars gives its shortest form, whatever its bits.
TEST(Format, DoublesRenderInTheirShortestForm) {
  // Hand-picked values come first: both zeros, the limits, and numbers near the switch between
  // plain and exponent form. 9007199254740993 is 2^53 + 1, which no double holds; it is stored as
  // ...992 and must render from the stored value.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.1,
                                1.5,
                                100.0,
                                1e22,
                                1e23,
                                123456789012345680.0,
                                0.0001,
                                0.001,
                                1e-5,
                                5e-324,
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN(),
                                9007199254740993.0,
                                0.30000000000000004,
                                2.5e-8,
                                1.7976931348623157e308};
  // The seed is fixed, so every run tests the same values and a failure can be repeated.
  std::mt19937_64 random(20261221);
  // Random bits, not random numbers, spread the values over all exponents, and bring in infinities
  // and NaNs with various payloads.
  for (int i = 0; i < 200000; ++i) values.push_back(std::bit_cast<double>(random()));
  for (int i = 0; i < 20000; ++i) {  // subnormals
    // The mask keeps the sign and the 52 fraction bits and clears the exponent, which leaves a
    // subnormal or a zero.
    values.push_back(std::bit_cast<double>(random() & 0x800fffffffffffffULL));
  }
  // Short decimals and powers of ten near the edges between the forms.
  for (int i = 0; i < 50000; ++i) {
    // Up to eight digits are scaled by a power from -40 to 19: 12345678 with -10 becomes about
    // 0.0012345678. Such short decimals are very rare among random bit patterns.
    const auto digits = static_cast<double>(random() % 100000000);
    values.push_back(digits * std::pow(10.0, static_cast<int>(random() % 60) - 40));
  }
  for (int e = -320; e <= 308; ++e) values.push_back(std::pow(10.0, e));
  // Next to a power of two the doubles below are spaced half as wide as those above.
  for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
  for (const double d : values) {
    // A NaN shows its sign and nothing of its payload. It is compared with fixed text because the
    // exact NaN spelling of to_chars is left to the library.
    if (std::isnan(d)) {
      EXPECT_EQ(rendered(d), std::signbit(d) ? "-nan" : "nan");
      continue;
    }
    // ASSERT stops at the first mismatch, where EXPECT could print hundreds of thousands. The bit
    // pattern in the message identifies the value exactly, even if its printed form is what went
    // wrong.
    ASSERT_EQ(rendered(d), shortestOf(d)) << std::bit_cast<std::uint64_t>(d);
  }
}

// The overload matters: passing a float to the double version would compile, but would give the
// digits of the widened value.
std::string shortestOf(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, end);
}

std::string rendered(float f) {
  std::string out;
  quillet::Value(f).AppendTo(out);
  return out;
}

// A float renders in its own shortest form, not in that of the double it widens to.
TEST(Format, FloatsRenderInTheirOwnShortestForm) {
  // Widened to double, 0.1f is 0.10000000149011612, so this fails as soon as the value loses its
  // float type on the way. The next check mixes floats with a double in one event.
  EXPECT_EQ(rendered(0.1f), "0.1");
  EXPECT_EQ(format(LogEvent{"c", kAfternoon, 4, {0.1f, 1e10f, -0.0f, 2.5}}),
            "[2026-03-09 14:05:07] c : debug - 0.1 1e+10 -0 2.5\n");
  // 16777217 is 2^24 + 1, one past the range where a float holds every integer; it is stored as
  // 16777216.
  std::vector<float> values = {0.0f,
                               1.0f,
                               0.3f,
                               16777216.0f,
                               16777217.0f,
                               123456792.0f,
                               3.4028235e38f,
                               1e-45f,
                               std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()};
  // The generator's result type may be wider than 32 bits, hence the casts below: bit_cast accepts
  // only a source of exactly the float's size.
  std::mt19937 random(20261221);
  for (int i = 0; i < 200000; ++i)
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(random())));
  for (int i = 0; i < 20000; ++i) {  // subnormals
    // Keeps the sign and the 23 fraction bits, with the exponent cleared as for the doubles.
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(random() & 0x807fffffU)));
  }
  for (int i = 0; i < 50000; ++i) {
    const auto digits = static_cast<float>(random() % 10000000);
    values.push_back(digits * std::pow(10.0f, static_cast<int>(random() % 40) - 25));
  }
  for (int e = -45; e <= 38; ++e) values.push_back(std::pow(10.0f, static_cast<float>(e)));
  // Next to a power of two the floats below are spaced half as wide as those above.
  for (int e = -149; e <= 127; ++e) {
    const float power = std::ldexp(1.0f, e);
    // Both neighbours are taken because the rounding interval is lopsided at the power itself.
    // Below 2^-149, the smallest float, the neighbour is simply zero.
    for (const float f : {power, std::nextafter(power, 0.0f),
                          std::nextafter(power, std::numeric_limits<float>::infinity())}) {
      values.push_back(f);
    }
  }
  for (const float f : values) {
    if (std::isnan(f)) {
      EXPECT_EQ(rendered(f), std::signbit(f) ? "-nan" : "nan");
      continue;
    }
    ASSERT_EQ(rendered(f), shortestOf(f)) << std::bit_cast<std::uint32_t>(f);
  }
}

// What a stream shows for a pointer, the form an address takes in a line.
std::string streamed(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

void someFunction() {}

TEST(Format, PointersRenderAsTheirAddressNeverAsBool) {
  int number = 0;
  int* null = nullptr;
  const int* const constant = &number;
  int numbers[2] = {};
  char text[] = "chars";
  // A function pointer converts implicitly to bool but not to const void*, so without handling of
  // its own it would show as true. The expected text needs a reinterpret_cast for the same reason.
  void (*function)() = someFunction;
  const std::string numberAt = streamed(&number);
  // How a stream shows a pointer is up to the library. The expected texts below rest on the 0x
  // form, so the test stops here if it differs.
  ASSERT_EQ(numberAt.substr(0, 2), "0x");
  // Null has three forms, chosen by type: a typed object pointer gives 0, the nullptr literal
  // gives nullptr, and a char pointer, being a text, gives (null). Addresses are spaced like
  // numbers, as the last row shows with five values in a row.
  const std::vector<FormatCase> cases = {
      {"object pointer", "c", 4, {"p=", &number}, "c : debug - p=" + numberAt + "\n"},
      {"pointer to const", "c", 4, {constant}, "c : debug - " + numberAt + "\n"},
      {"null pointer", "c", 4, {"p=", null}, "c : debug - p=0\n"},
      {"void pointer", "c", 4, {static_cast<void*>(&number)}, "c : debug - " + numberAt + "\n"},
      {"array decays", "c", 4, {numbers}, "c : debug - " + streamed(numbers) + "\n"},
      {"function pointer",
       "c",
       4,
       {function},
       "c : debug - " + streamed(reinterpret_cast<const void*>(function)) + "\n"},
      {"nullptr", "c", 4, {"p=", nullptr}, "c : debug - p=nullptr\n"},
      {"char pointers are texts",
       "c",
       4,
       {static_cast<char*>(text), static_cast<const char*>(text)},
       "c : debug - charschars\n"},
      {"a null char pointer is a text",
       "c",
       4,
       {static_cast<char*>(nullptr)},
       "c : debug - (null)\n"},
      {"addresses are not texts",
       "c",
       4,
       {&number, null, nullptr, 1, true},
       "c : debug - " + numberAt + " 0 nullptr 1 true\n"},
  };
  for (const auto& c : cases) {
    const LogEvent event{c.category, kAfternoon, c.level, c.data};
    EXPECT_EQ(format(event), "[2026-03-09 14:05:07] " + c.expected) << c.name;
    // The thread's line buffer renders addresses itself.
    EXPECT_EQ(quillet::internal::renderLine(event), "[2026-03-09 14:05:07] " + c.expected)
        << c.name;
  }
  // IsText decides the spacing, so an address that counted as a text would run into the number
  // beside it.
  EXPECT_FALSE(Value(&number).IsText());
  EXPECT_TRUE(std::holds_alternative<quillet::Address>(Value(&number).Get()));
}

// Exists only so that the assertions below can name pointer-to-member types.
struct Member {
  int field;
};

// Pointers whose meaning the library would have to guess do not compile; bool still does.
static_assert(!std::is_constructible_v<Value, const unsigned char*>);
static_assert(!std::is_constructible_v<Value, signed char*>);
static_assert(!std::is_constructible_v<Value, const char8_t*>);
static_assert(!std::is_constructible_v<Value, const wchar_t*>);
static_assert(!std::is_constructible_v<Value, volatile char*>);
static_assert(!std::is_constructible_v<Value, int Member::*>);
static_assert(!std::is_constructible_v<Value, void (Member::*)()>);
// Such a pointer does not convert to const void* by itself, yet it has a plain address to show, so
// it must stay accepted.
static_assert(std::is_constructible_v<Value, const volatile int*>);
static_assert(std::is_constructible_v<Value, bool>);

// The line's text, whatever its values and category hold, is one text line: control
// characters are written escaped.
TEST(Format, ControlCharactersAreEscapedInCategoryAndMessage) {
  struct Case {
    const char* name;
    std::string category;
    std::vector<Value> data;
    std::string expected;  // after the time text
  };
  // A C1 control is two bytes in UTF-8, and they may come from two values: "a\xc2" followed by
  // "\x85z" must be escaped as a pair, while a \xc2 with nothing after it stays. Backslashes are
  // not doubled, so a text that already holds \n looks the same as an escaped line feed. The NUL
  // row passes its length, since a plain literal would end at the NUL.
  std::vector<Case> cases = {
      {"line feed, return, tab", "c", {"a\nb\rc\td"}, "c : info - a\\nb\\rc\\td"},
      {"NUL", "c", {std::string("a\0b", 3)}, "c : info - a\\x00b"},
      {"escape and bell", "c", {"\x1b]0;title\x07"}, "c : info - \\x1b]0;title\\x07"},
      {"DEL", "c", {"a\x7f"}, "c : info - a\\x7f"},
      {"C1 in UTF-8",
       "c",
       {"a\xc2\x9b"
        "31m"},
       "c : info - a\\xc2\\x9b31m"},
      {"C1 from two texts", "c", {"a\xc2", "\x85z"}, "c : info - a\\xc2\\x85z"},
      {"other UTF-8 as it is",
       "c",
       {"5 \xc2\xb0"
        "C, \xc3\xa9t\xc3\xa9"},
       "c : info - 5 \xc2\xb0"
       "C, \xc3\xa9t\xc3\xa9"},
      {"a lone lead byte at the end", "c", {"a\xc2"}, "c : info - a\xc2"},
      {"backslashes as they are", "c", {"C:\\temp\\n"}, "c : info - C:\\temp\\n"},
      {"category", "da\nemon", {"x"}, "da\\nemon : info - x"},
      {"error text",
       "c",
       {"open: ", quillet::ErrorText{"bad\nname"}},
       "c : info - open: bad\\nname"},
      {"exception", "c", {std::runtime_error("x\ty")}, "c : info - x\\ty"},
      {"around numbers", "c", {1, "\n", 2}, "c : info - 1\\n2"},
  };
  // Every C0 control and DEL, in the middle of a text that is long enough for the scan's
  // every block.
  for (int c = 0; c < 0x20; ++c) {
    // Three controls have a short name; the others take \x and two lower-case hex digits, so 0x07
    // becomes \x07.
    const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    const std::string filler(40, 'x');
    cases.push_back({"C0",
                     "c",
                     {filler + static_cast<char>(c) + filler},
                     "c : info - " + filler + (named != nullptr ? named : hex) + filler});
  }
  // U+0080 to U+009F are encoded as \xc2 and a byte from 0x80 to 0x9f. Each byte is escaped by
  // itself, giving eight characters, which is why this buffer is larger than the one above.
  for (int c = 0x80; c < 0xa0; ++c) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\xc2\\x%02x", c);
    cases.push_back({"C1",
                     "c",
                     {std::string("\xc2") + static_cast<char>(c)},
                     std::string("c : info - ") + hex});
  }
  for (const auto& c : cases) {
    const LogEvent event{c.category, kAfternoon, 3, c.data};
    const std::string line = "[2026-03-09 14:05:07] " + c.expected + "\n";
    EXPECT_EQ(format(event), line) << c.name;
    EXPECT_EQ(quillet::internal::renderLine(event), line) << c.name;
    // The texts put around the line are not escaped, unlike the same bytes inside a value, and the
    // closing one follows the line feed.
    EXPECT_EQ(quillet::internal::renderLine(event, "\x1b[1;32m", "\x1b[0m"),
              "\x1b[1;32m" + line + "\x1b[0m")
        << c.name;
  }
}

// The raw message, for appenders that keep a message's line feeds, is left as it is.
TEST(Format, TheRawMessageIsNotEscaped) {
  // The spacing rule still holds here, with a space between 1 and 2 only, but there is no time,
  // category or closing line feed.
  const std::vector<Value> data = {"a\nb", 1, 2, "\x1b"};
  std::string message;
  quillet::internal::appendMessage(message, data);
  EXPECT_EQ(message, "a\nb1 2\x1b");
}

// A host program may set a locale whose decimal point is a comma; a line stays the same.
TEST(Format, DoublesIgnoreTheLocale) {
  // An array, not a pointer to a literal, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/quillet-locale-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string source = std::string(dir) + "/comma.src";
  {
    std::FILE* f = std::fopen(source.c_str(), "we");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\n"
        "grouping 3;3\nEND LC_NUMERIC\n",
        f);
    // Closing flushes the source to disk; localedef reads it as a separate process and would
    // otherwise find it empty or cut short.
    std::fclose(f);
  }
  // localedef warns of the categories the source leaves out (status 1) and writes them empty.
  const std::string make = "localedef -c -i " + source + " " + dir + "/comma >/dev/null 2>&1";
  const int made = std::system(make.c_str());
  ASSERT_TRUE(WIFEXITED(made) && WEXITSTATUS(made) <= 1) << make;
  // newlocale looks for the name "comma" in this directory. The variable is removed again right
  // after the call, before the result is checked, so a failed check does not leave it set.
  ASSERT_EQ(setenv("LOCPATH", dir, 1), 0);
  locale_t comma{};
  {
#if defined(__SANITIZE_ADDRESS__)
    // The C library keeps what it made of LOCPATH for the rest of the process.
    const __lsan::ScopedDisabler keptByTheCLibrary;
#endif
    comma = newlocale(LC_NUMERIC_MASK, "comma", locale_t{});
  }
  unsetenv("LOCPATH");
  ASSERT_NE(comma, locale_t{}) << "the comma locale was not made";
  // uselocale changes the calling thread only, and its result is needed to switch back.
  const locale_t before = uselocale(comma);
  char check[16];
  // printf obeys the locale, so this proves that the comma is in force. Without it, a locale that
  // had no effect would let the test pass without testing anything.
  std::snprintf(check, sizeof check, "%.1f", 1.5);
  const std::vector<double> values = {1.5,     0.1,    1.0 / 3.0,         123456.789, 0.1 + 0.2,
                                      -2.5e-8, 1e21,   0x1p-24,           5e-324,     1e300,
                                      100.0,   1234.5, 9007199254740993.0};
  // Results are only collected here and compared after the old locale is back, so no assertion can
  // leave the test early with the comma still set, and failure messages print in the usual form.
  std::vector<std::pair<std::string, std::string>> got;
  for (const double d : values) got.emplace_back(rendered(d), shortestOf(d));
  for (const float f : {1.5f, 0.1f, 1.0f / 3.0f, 123456.79f, 0x1p-24f, 1e-45f, 3e38f}) {
    got.emplace_back(rendered(f), shortestOf(f));
  }
  const std::string line = format(LogEvent{"c", Timestamp{}, 3, {"v=", 0.25}});
  // The order matters: a locale must not be freed while the thread still uses it.
  uselocale(before);
  freelocale(comma);
  std::filesystem::remove_all(dir);

  EXPECT_STREQ(check, "1,5") << "the locale is in force";
  for (const auto& [text, shortest] : got) EXPECT_EQ(text, shortest);
  EXPECT_EQ(line, "[1970-01-01 00:00:00] c : info - v=0.25\n");
}

TEST(Format, NowCarriesTheLocalZoneOffset) {
  const Timestamp now = Timestamp::Now();
  // The offset is looked up for the very moment that Now() returned, since a zone's offset can
  // differ between moments, as with summer time. tm_gmtoff counts seconds east of UTC, the same
  // sign as UtcOffset.
  const std::time_t t = system_clock::to_time_t(now.Time);
  std::tm local{};
  ASSERT_NE(localtime_r(&t, &local), nullptr);
  EXPECT_EQ(now.UtcOffset.count(), local.tm_gmtoff);
  // duration_cast drops the fraction, so any delay under two seconds passes.
  EXPECT_LE(duration_cast<seconds>(system_clock::now() - now.Time).count(), 1);
}

TEST(Levels, NamesAndNumbers) {
  // The whole name must match, in upper or lower case. A prefix such as "deb", a trailing space or
  // an unknown name gives 0, the number of "off", so a misspelt level cannot be told from a
  // deliberate "off" by the number alone.
  const std::vector<std::pair<const char*, int>> names = {
      {"off", 0},   {"error", 1}, {"warn", 2},    {"info", 3}, {"debug", 4},  {"DEBUG", 4},
      {"Debug", 4}, {"TRACE", 5}, {"verbose", 0}, {"", 0},     {"debug ", 0}, {"deb", 0},
  };
  for (const auto& [name, number] : names) {
    EXPECT_EQ(quillet::internal::levelOf(name), number) << '"' << name << '"';
  }
  // The way back is not symmetrical: a number outside 0 to 5 gives "Unknown", not "off".
  const std::vector<std::pair<int, std::string>> numbers = {
      {0, "off"},   {1, "error"}, {2, "warn"},    {3, "info"},
      {4, "debug"}, {5, "trace"}, {6, "Unknown"}, {-1, "Unknown"},
  };
  for (const auto& [number, name] : numbers) {
    EXPECT_EQ(quillet::internal::getLogLevelStr(number), name) << number;
  }
}

}  // namespace

// Internal interface shared by the parts of quillet; not installed. The functions here are
// thread-safe; renderLine() hands out a buffer owned by the calling thread, and the spare
// value storage that recycleValues() keeps is the calling thread's own.
#pragma once

#include <algorithm>
#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <cerrno>

#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quillet/quillet.h"

namespace quillet::internal {

// The level table: names by number, from 0.
struct LevelName {
  std::string_view name;
  int number;
};

inline constexpr std::array<LevelName, 6> logLevelMap{{
    {"off", kOff},
    {"error", kError},
    {"warn", kWarn},
    {"info", kInfo},
    {"debug", kDebug},
    {"trace", kTrace},
}};

// The table lists the levels in number order from 0, so a name is found by index.
static_assert([] {
  for (std::size_t i = 0; i < logLevelMap.size(); ++i) {
    if (logLevelMap[i].number != static_cast<int>(i)) return false;
  }
  return true;
}());

// The name of a level number, "Unknown" for a number outside the table.
const char* getLogLevelStr(int level);

// The number of a level name, matched without regard to case; 0 (off) for an unknown name.
int levelOf(std::string_view name);

// The fields of an event, seen where they are: a sink renders its line from them without an
// event being made.
struct LineParts {
  explicit LineParts(const LogEvent& logEvent)
      : Category(logEvent.Category), Ts(logEvent.Ts), Level(logEvent.Level), Data(logEvent.Data) {}
  LineParts(std::string_view category, const Timestamp& ts, int level, std::span<const Value> data)
      : Category(category), Ts(ts), Level(level), Data(data) {}
  explicit LineParts(const EventView& event)
      : Category(event.Category), Ts(event.Ts), Level(event.Level), Data(event.Data) {}

  std::string_view Category;
  const Timestamp& Ts;
  int Level;
  std::span<const Value> Data;
};

// Appends the rendered line of an event (ending in a line feed) to out. The line is one text
// line whatever the event holds: the category and the message are written escaped where they
// hold control characters (see appendEscaped).
void formatTo(std::string& out, const LineParts& parts);
void formatTo(std::string& out, const LogEvent& logEvent);

// The rendered line as a fresh string.
std::string format(const LogEvent& logEvent);

// Appends the message of an event to out as its values render, with the spacing of the line
// format and nothing escaped: for an appender whose sink keeps a message's own line feeds
// (the line's message is this, escaped).
void appendMessage(std::string& out, std::span<const Value> data);

// Whether text holds what a line shows escaped: a C0 control (0x00 to 0x1f, tab and line feed
// among them), DEL (0x7f), or a C1 control in UTF-8 (0xc2 0x80 to 0xc2 0x9f), which terminals
// may obey as well.
bool needsEscape(std::string_view text) noexcept;

// Appends text to out with each of those written as \n, \r, \t, or \xHH (lowercase) for
// every other byte of them (a C1 control's two bytes as \xc2\xHH). Everything else, a
// backslash and other UTF-8 included, is written as it is.
void appendEscaped(std::string& out, std::string_view text);

// A scan of n >= 16 bytes at p for a byte of what needsEscape() looks for: a byte below 0x20,
// 0x7f, or 0xc2 (the lead byte of a C1 control, and of many a printable character, so that a
// hit is checked by needsEscape()). Inline, for the line builder, where it is all that a line
// without control characters pays: sixteen bytes at a time, the last ones in a block that
// overlaps the one before.
inline bool mayNeedEscape(const char* p, std::size_t n) noexcept {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i lead = _mm_set1_epi8(static_cast<char>(0xc2));
  const auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, below), v), _mm_cmpeq_epi8(v, del)),
        _mm_cmpeq_epi8(v, lead));
  };
  __m128i found = hits(p + n - 16);
  for (std::size_t i = 0; i + 16 < n; i += 16) found = _mm_or_si128(found, hits(p + i));
  return _mm_movemask_epi8(found) != 0;
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  // Whether a byte of x is below 0x20, or is 0x7f or 0xc2 (a zero byte of x ^ that byte); each
  // test is exact about whether there is such a byte.
  const auto hits = [](const char* at) {
    std::uint64_t x;
    std::memcpy(&x, at, 8);
    const std::uint64_t del = x ^ (0x7f * kOnes);
    const std::uint64_t lead = x ^ (0xc2 * kOnes);
    return ((x - 0x20 * kOnes) & ~x) | ((del - kOnes) & ~del) | ((lead - kOnes) & ~lead);
  };
  std::uint64_t found = hits(p + n - 8);
  for (std::size_t i = 0; i + 8 < n; i += 8) found |= hits(p + i);
  return (found & (0x80 * kOnes)) != 0;
#endif
}

// The usual line, short and without floating-point values, is built by plain copies into a
// fixed buffer of the calling thread, its length checked as it goes: no string bookkeeping
// between the pieces, and nothing allocated. The pieces below are inline, so that a logger
// that writes straight to a file builds its line in its own frame.

using Rep = std::chrono::system_clock::duration::rep;

// Room for the usual line, and past its end for the fixed-size blocks that are copied whole
// and then cut to their length.
inline constexpr std::size_t kLineCapacity = 1024;
inline constexpr std::size_t kLineSlack = 32;
inline constexpr std::size_t kHeadSize = 22;  // "[YYYY-MM-DD HH:MM:SS] "

// What a thread keeps for rendering its lines: the time text of the second it showed last,
// as the line's whole head "[YYYY-MM-DD HH:MM:SS] " (padded to 32 bytes, copied as one block),
// the span of clock ticks of that second, and the buffer the usual line is built in. One
// block, so that a line touches few cache lines; constant-initialised and trivially
// destructible, so that reaching it costs no guard.
struct LineState {
  alignas(16) char head[32] = {};
  // The cached second's ticks are [cachedFrom, cachedUntil), both clamped to the ticks that
  // exist; the empty span to begin with.
  Rep cachedFrom = std::numeric_limits<Rep>::max();
  Rep cachedUntil = std::numeric_limits<Rep>::min();
  std::chrono::seconds cachedOffset{0};
  alignas(16) char line[kLineCapacity + kLineSlack] = {};
};
extern constinit thread_local LineState lineState;

// Makes the head of the second of ts; called when the cached one is another second's.
void makeHead(LineState& state, const Timestamp& ts);

// "[YYYY-MM-DD HH:MM:SS] " of the local clock reading of ts, in the thread's state; made at
// most once a second per thread, so that a hit costs two comparisons and no division.
inline const char* timeHead(LineState& state, const Timestamp& ts) {
  const Rep ticks = ts.Time.time_since_epoch().count();
  if (ticks < state.cachedFrom || ticks >= state.cachedUntil || ts.UtcOffset != state.cachedOffset)
      [[unlikely]] {
    makeHead(state, ts);
  }
  return state.head;
}

// The stretch of a line between its category and its message, " : <level> - ", as a block of
// sixteen bytes that is copied whole.
struct alignas(16) LevelPiece {
  char text[15];
  std::uint8_t size;
};

constexpr LevelPiece makeLevelPiece(std::string_view name) {
  LevelPiece piece{};
  std::size_t n = 0;
  for (const char c : std::string_view(" : ")) piece.text[n++] = c;
  for (const char c : name) piece.text[n++] = c;
  for (const char c : std::string_view(" - ")) piece.text[n++] = c;
  piece.size = static_cast<std::uint8_t>(n);
  return piece;
}

// One piece per level of the table, then the one of every other number.
inline constexpr auto kLevelPieces = [] {
  std::array<LevelPiece, logLevelMap.size() + 1> pieces{};
  for (std::size_t i = 0; i < logLevelMap.size(); ++i) {
    pieces[i] = makeLevelPiece(logLevelMap[i].name);
  }
  pieces.back() = makeLevelPiece("Unknown");
  return pieces;
}();

inline const LevelPiece& levelPiece(int level) {
  const auto index = static_cast<unsigned>(level);
  return kLevelPieces[index < logLevelMap.size() ? index : logLevelMap.size()];
}

// Copies a piece of a line to p and returns its end. The short pieces that most lines are
// made of are copied without a call, as overlapping words.
inline char* put(char* p, const char* s, std::size_t n) {
  if (n < 4) {
    if (n != 0) {
      p[0] = s[0];
      p[n / 2] = s[n / 2];
      p[n - 1] = s[n - 1];
    }
  } else if (n <= 8) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n <= 16) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n <= 32) {
    char a[16];
    char b[16];
    std::memcpy(a, s, 16);
    std::memcpy(b, s + n - 16, 16);
    std::memcpy(p, a, 16);
    std::memcpy(p + n - 16, b, 16);
  } else {
    std::memcpy(p, s, n);
  }
  return p + n;
}

inline char* put(char* p, std::string_view piece) { return put(p, piece.data(), piece.size()); }

// What a category may take for the head and level piece, with their whole blocks and the
// line feed, to fit into the buffer whatever else the line holds.
inline constexpr std::size_t kFixedRoom = kLineCapacity - kHeadSize - sizeof(LevelPiece) - 1;

// Puts the value of a kind other than text at p, unless it needs more room than limit
// leaves; returns its end, or nullptr.
char* putOther(char* p, const char* limit, const Value::Storage& value);

// Builds the usual line of an event at p in the thread's buffer. Returns the end of the line,
// or nullptr when it does not fit before limit, holds a value that is not put here (a
// floating-point one) or holds what the line shows escaped. The caller leaves room for the
// head and the level piece (kFixedRoom).
[[gnu::always_inline]] inline char* buildLine(LineState& state, const LineParts& parts, char* p,
                                              const char* limit) {
  std::memcpy(p, timeHead(state, parts.Ts), sizeof LineState::head);
  char* const body = p + kHeadSize;
  p = put(body, parts.Category);
  const LevelPiece& level = levelPiece(parts.Level);
  std::memcpy(p, level.text, sizeof level);
  p += level.size;
  // Texts carry their own spacing; only two non-texts side by side get a separator.
  bool spaced = true;
  for (const Value& value : parts.Data) {
    const Value::Storage& storage = value.Get();
    if (storage.index() == 0) [[likely]] {
      const std::string& text = *std::get_if<std::string>(&storage);
      if (text.size() > static_cast<std::size_t>(limit - p)) return nullptr;
      p = put(p, text);
      spaced = true;
      continue;
    }
    if (!spaced) {
      if (p == limit) return nullptr;
      *p++ = ' ';
    }
    p = putOther(p, limit, storage);
    if (p == nullptr) return nullptr;
    spaced = false;
  }
  // The category and the message are scanned as one: the level piece between them holds no
  // control character and starts and ends with a space, which no C1 control takes in. A short
  // one is scanned from a little way back into the head, which holds nothing to escape either.
  static_assert(kHeadSize + sizeof(" : off - ") - 1 >= 16);
  if (const char* from = std::min<const char*>(body, p - 16);
      mayNeedEscape(from, static_cast<std::size_t>(p - from))) [[unlikely]] {
    if (needsEscape({body, static_cast<std::size_t>(p - body)})) return nullptr;
  }
  *p++ = '\n';
  return p;
}

// The rendered line of an event, alone or between prefix and suffix. It is built in a buffer
// owned by the calling thread, so that writing a line allocates nothing, and valid until the
// thread renders its next line; a line that the buffer does not take (over a kilobyte, or
// with floating-point values) is built in spill instead, which the caller owns.
inline std::string_view renderLine(const LineParts& parts, std::string& spill) {
  LineState& state = lineState;
  if (parts.Category.size() <= kFixedRoom) [[likely]] {
    if (const char* end = buildLine(state, parts, state.line, state.line + kLineCapacity - 1))
        [[likely]] {
      return {state.line, static_cast<std::size_t>(end - state.line)};
    }
  }
  spill.clear();
  formatTo(spill, parts);
  return spill;
}
std::string_view renderLine(const LineParts& parts, std::string_view prefix,
                            std::string_view suffix, std::string& spill);

// The same for a caller that keeps no spill string: a long line is built in one of the
// calling thread's, so that it is valid until the thread renders its next line.
std::string_view renderLine(const LogEvent& logEvent, std::string_view prefix = {},
                            std::string_view suffix = {});

// write(2) without a call into the C library: the system call returns straight into the
// caller's frame. Returning through frames that were open across a system call costs a
// mispredicted return for each (the kernel refills the return predictor on its way out), and
// the C library's wrapper would be one more. On failure, -1 with errno set, as write() does.
inline ssize_t sysWrite(int fd, const void* data, std::size_t size) noexcept {
#if defined(__x86_64__)
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(static_cast<long>(SYS_write)), "D"(static_cast<long>(fd)), "S"(data), "d"(size)
               : "rcx", "r11", "memory");
  if (result < 0) [[unlikely]] {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
#else
  return ::write(fd, data, size);
#endif
}

// Hands line to the kernel, retrying after a signal and after a partial write, and returns
// how many of its bytes got there: all of them, or fewer when a write failed (errno tells
// why). Inline: it sits right under every appender's write, where each extra frame costs a
// mispredicted return once the system call is back.
inline std::size_t writeLine(int fd, std::string_view line) {
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // Only a full disk, a file size limit or a signal after some bytes leaves a remainder;
    // the next write either finishes the line or says why it cannot.
    written += static_cast<std::size_t>(n);
  }
  return written;
}

// Takes back the value storage of an event that its appender has written and nobody else
// will read: the values are destroyed, and the emptied storage (when it is small) becomes the
// calling thread's spare, which the thread's next log call builds its values in. Leaves
// values empty.
void recycleValues(std::vector<Value>& values) noexcept;

// The text of the option key, when it holds text of a kind a caller would pass: std::string,
// std::string_view, const char* or char* (a null one counts as not set), or
// std::filesystem::path. std::nullopt when the option is absent or holds anything else.
std::optional<std::string> textOption(const std::map<std::string, std::any>& options,
                                      const std::string& key);

// The value of the option key when it holds an integer of any of the usual types, from
// signed and unsigned char (std::int8_t, std::uint8_t) to unsigned long long (an unsigned one
// above the range of long long counts as not set); std::nullopt otherwise, for a bool or a
// plain char too.
std::optional<long long> integerOption(const std::map<std::string, std::any>& options,
                                       const std::string& key);

// The directory part of a log file's path as written (up to its last "/"): "." for a bare
// file name, "/" for a file in the root. It is not cleaned: "a/../b" walks through "a", so
// "a" must exist for the open to succeed, and a symbolic link before ".." keeps its meaning.
std::string logDirOf(std::string_view path);

}  // namespace quillet::internal

namespace quillet::internal {

std::shared_ptr<LoggerAppender> makeConsoleAppender(const LogAppenderConfig& appenderConfig);
std::shared_ptr<LoggerAppender> makeFileAppender(const LogAppenderConfig& appenderConfig);

}  // namespace quillet::internal

// Internal: the line every appender renders, "[YYYY-MM-DD HH:MM:SS] category : level - message"
// and a line feed, from the fields of an event where they are (an EventView). Two roads give
// the same bytes: the formatter (formatTo), which appends to a string and takes any event, and
// the line builder (buildLine, renderLine), which copies the usual line into a buffer of the
// calling thread and gives up, for the formatter, on a line that it does not take. Safe from
// any thread: each thread renders into its own state (lineState), and a line it hands out is
// valid until the same thread renders its next one. Not installed.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "quillet/internal/escape.h"
#include "quillet/internal/levels.h"
#include "quillet/quillet.h"

namespace quillet::internal {

// The view of an event, for the renderers, which all take one.
inline EventView viewOf(const LogEvent& logEvent) noexcept {
  return {logEvent.Category, logEvent.Ts, logEvent.Level, logEvent.Data};
}

// Appends the rendered line of an event (ending in a line feed) to out. The line is one text
// line whatever the event holds: the category and the message are written escaped where they
// hold control characters (see appendEscaped).
void formatTo(std::string& out, const EventView& event);

// The rendered line as a fresh string.
std::string format(const LogEvent& logEvent);

// Appends the message of an event to out as its values render, with the spacing of the line
// format and nothing escaped: for an appender whose sink keeps a message's own line feeds
// (the line's message is this, escaped).
void appendMessage(std::string& out, std::span<const Value> data);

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
  std::array<LevelPiece, kLogLevelMap.size() + 1> pieces{};
  for (std::size_t i = 0; i < kLogLevelMap.size(); ++i) {
    pieces[i] = makeLevelPiece(kLogLevelMap[i].name);
  }
  pieces.back() = makeLevelPiece(kUnknownLevel);
  return pieces;
}();

inline const LevelPiece& levelPiece(int level) {
  const auto index = static_cast<unsigned>(level);
  return kLevelPieces[index < kLogLevelMap.size() ? index : kLogLevelMap.size()];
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
// leaves or is one the builder leaves to the formatter (floating point); returns its end, or
// nullptr.
char* putOther(char* p, const char* limit, const Value::Storage& value);

// Builds the usual line of an event at p in the thread's buffer. Returns the end of the line,
// or nullptr when it does not fit before limit, holds a value that is not put here (a
// floating-point one) or holds what the line shows escaped. The caller leaves room for the
// head and the level piece (kFixedRoom).
[[gnu::always_inline]] inline char* buildLine(LineState& state, const EventView& event, char* p,
                                              const char* limit) {
  std::memcpy(p, timeHead(state, event.Ts), sizeof LineState::head);
  char* const body = p + kHeadSize;
  p = put(body, event.Category);
  const LevelPiece& level = levelPiece(event.Level);
  std::memcpy(p, level.text, sizeof level);
  p += level.size;
  // Texts carry their own spacing; only two non-texts side by side get a separator.
  bool spaced = true;
  for (const Value& value : event.Data) {
    const Value::Storage& storage = value.Get();
    if (const auto* text = std::get_if<std::string>(&storage)) [[likely]] {
      if (text->size() > static_cast<std::size_t>(limit - p)) return nullptr;
      p = put(p, *text);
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
inline std::string_view renderLine(const EventView& event, std::string& spill) {
  LineState& state = lineState;
  if (event.Category.size() <= kFixedRoom) [[likely]] {
    if (const char* end = buildLine(state, event, state.line, state.line + kLineCapacity - 1))
        [[likely]] {
      return {state.line, static_cast<std::size_t>(end - state.line)};
    }
  }
  spill.clear();
  formatTo(spill, event);
  return spill;
}
std::string_view renderLine(const EventView& event, std::string_view prefix,
                            std::string_view suffix, std::string& spill);

// The same for a caller that keeps no spill string: a long line is built in one of the
// calling thread's, so that it is valid until the thread renders its next line.
std::string_view renderLine(const LogEvent& logEvent, std::string_view prefix = {},
                            std::string_view suffix = {});

}  // namespace quillet::internal

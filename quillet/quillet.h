// quillet: named loggers that render each event as one text line and hand it to appenders.
//
// Contract: a program calls Configure once at start-up (before it starts other threads), then
// asks GetLogger for a logger per category and logs through it. A category that was never
// configured takes the level and appenders of the category "default". Nothing here throws to
// the caller or reports an error: appender failures are swallowed.
//
// Thread safety: Configure, GetLogger and RegistAppender may be called from any thread; the
// tables behind them are guarded by one lock. A Logger is an immutable value and may be
// shared and copied freely. The built-in appenders may be used from several threads at once.
//
// A log call whose level is above the logger's returns after one comparison, before any
// value is converted or the clock is read. A logger hands each call's values straight to
// every appender that offers a LineSink (the direct path, below), with no event made; a
// logger whose only appender offers one calls it from the caller's own frame.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillet/unique_fd.h"
#include "quillet/version.h"

namespace quillet {

// Level numbers; a logger at level N passes events at N or below.
inline constexpr int kOff = 0;
inline constexpr int kError = 1;
inline constexpr int kWarn = 2;
inline constexpr int kInfo = 3;
inline constexpr int kDebug = 4;
inline constexpr int kTrace = 5;

// A moment together with the local zone offset in force at that moment, so that the local
// clock reading can be rendered without consulting the zone database again.
struct Timestamp {
  std::chrono::system_clock::time_point Time;
  std::chrono::seconds UtcOffset{0};  // east of UTC

  // The current time in the process's local zone.
  static Timestamp Now();
};

// The text of an error value; kept apart from plain text because the spacing rule treats an
// error like a number, not like text.
struct ErrorText {
  std::string Message;
};

// The address that a pointer value holds, kept apart from the integers because it renders
// as a stream shows a const void*: "0x" and lowercase hex digits, or "0" for a null pointer.
struct Address {
  std::uintptr_t Bits = 0;
};

// One logged value, converted once when the event is made. Texts, integers of every width,
// bool, floating point, pointers and error values (std::error_code, std::exception) are
// accepted; a char is a one-character text. A pointer to char is a text; any other object or
// function pointer is an address (Address), and nullptr renders as "nullptr". A pointer to
// another character type (unsigned char, char8_t, wchar_t, ...) does not compile, since
// whether it means a text or an address differs from caller to caller, nor does a member
// pointer, which has no address to show.
class Value {
  // Pointees whose pointer is refused: the character types other than char, and a volatile
  // char (no text is read through it).
  template <class T>
  static constexpr bool kRefusedPointee =
      std::is_same_v<std::remove_cv_t<T>, signed char> ||
      std::is_same_v<std::remove_cv_t<T>, unsigned char> ||
      std::is_same_v<std::remove_cv_t<T>, wchar_t> ||
      std::is_same_v<std::remove_cv_t<T>, char8_t> ||
      std::is_same_v<std::remove_cv_t<T>, char16_t> ||
      std::is_same_v<std::remove_cv_t<T>, char32_t> || std::is_same_v<T, volatile char> ||
      std::is_same_v<T, const volatile char>;

 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, bool, double, ErrorText,
                               float, Address, std::nullptr_t>;

  Value(std::string text) : v(std::move(text)) {}
  Value(std::string_view text) : v(std::string(text)) {}
  Value(const char* text) : v(std::string(text != nullptr ? text : "(null)")) {}
  Value(char c) : v(std::string(1, c)) {}
  Value(bool b) : v(b) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(const std::error_code& ec) : v(ErrorText{ec.message()}) {}
  Value(const std::exception& e) : v(ErrorText{e.what()}) {}
  Value(ErrorText e) : v(std::move(e)) {}

  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>,
                                      int> = 0>
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v = static_cast<std::int64_t>(n);
    } else {
      v = static_cast<std::uint64_t>(n);
    }
  }
  // A float keeps its own type, so that it renders in its own shortest form (0.1f as 0.1,
  // not as the double it widens to).
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Value(T d) {
    if constexpr (std::is_same_v<T, float>) {
      v = d;
    } else {
      v = static_cast<double>(d);
    }
  }
  // Every pointer lands here or on the refusals below (better matches than its conversion to
  // bool), so that none silently renders as true.
  template <class T, std::enable_if_t<!kRefusedPointee<T>, int> = 0>
  Value(T* p) {
    if constexpr (std::is_same_v<std::remove_const_t<T>, char>) {
      v = std::string(p != nullptr ? p : "(null)");
    } else {
      // Function pointers too: their conversion to an integer is defined on every target here.
      v = Address{reinterpret_cast<std::uintptr_t>(p)};
    }
  }
  // Cast a pointer to another character type to const char* (a text) or const void* (an
  // address): which of the two is meant differs from caller to caller.
  template <class PointerToOtherCharacterType,
            std::enable_if_t<kRefusedPointee<PointerToOtherCharacterType>, int> = 0>
  Value(PointerToOtherCharacterType*) = delete;
  // A member pointer has no text form to log.
  template <class MemberPointer, std::enable_if_t<std::is_member_pointer_v<MemberPointer>, int> = 0>
  Value(MemberPointer) = delete;
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  Value(T e) : Value(static_cast<std::underlying_type_t<T>>(e)) {}
  // Any exception type, not only std::exception itself, renders as its message.
  template <class T, std::enable_if_t<std::is_base_of_v<std::exception, T> &&
                                          !std::is_same_v<T, std::exception>,
                                      int> = 0>
  Value(const T& e) : Value(static_cast<const std::exception&>(e)) {}

  bool IsText() const { return std::holds_alternative<std::string>(v); }
  const Storage& Get() const { return v; }

  // Appends the value's default text form to out, as it is: a text's control characters
  // included (the line renderer escapes them, an appender that keeps them need not).
  void AppendTo(std::string& out) const;

 private:
  Storage v;
};

// One log record. Appenders receive it by value and neither keep nor change it.
struct LogEvent {
  std::string Category;
  Timestamp Ts;
  int Level = 0;
  std::vector<Value> Data;
};

// The fields of one event where the log call made them, for an appender's direct path.
// Category and Data refer to the caller's storage and are valid only during the call they
// are passed to: a sink that keeps anything copies it.
struct EventView {
  std::string_view Category;
  Timestamp Ts;
  int Level = 0;
  std::span<const Value> Data;
};

// Appends the rendered line of event, ending in a line feed, to out: the line a file
// appender writes. For a sink of one's own that wants the usual line.
void FormatLine(std::string& out, const EventView& event);

// The direct path that an appender may offer: a logger hands every event that passes its
// level to the WriteLine of each of its appenders that offers a sink, instead of Append, as
// the view of the log call's own fields and values (an EventView), however many appenders it
// has. No LogEvent is made for them, so no value is copied, nothing is allocated and nothing
// is moved; the file appender's line costs little beyond its write(2). Only the appenders
// that offer no sink get a LogEvent, each its own copy of one event; every appender of the
// logger is handed the event once, in list order.
//
// How to offer it: implement WriteLine (for the same event it must do what Append does) and
// return the sink from LoggerAppender::GetLineSink; LineAppender below does both for an
// appender that only implements WriteLine. The sink may be the appender itself or an object
// it owns; it must live as long as the appender. GetLineSink is asked once per appender, when
// it is made: by the registry right after the factory returns (with no lock of the registry
// held, so GetLineSink may log and call into the registry like any other code), and by the
// constructor of a Logger that a host makes itself from appenders; it must give the same
// answer for the life of the appender. WriteLine is called from every thread that logs
// through the logger, concurrently, and must neither throw nor block for long; failures are
// the sink's to swallow, as Append's are. A wrapping appender that adds nothing per line may
// return the sink of the appender it wraps; one that does add something offers a sink of its
// own that does it and then calls the wrapped one's.
class LineSink {
 public:
  virtual void WriteLine(const EventView& event) noexcept = 0;

 protected:
  LineSink() = default;
  LineSink(const LineSink&) = default;
  LineSink& operator=(const LineSink&) = default;
  // Owned through its appender, never deleted through this interface.
  ~LineSink() = default;
};

// The appender interface. Append must not throw and reports nothing; an implementation used
// by several loggers must be safe for concurrent calls.
class LoggerAppender {
 public:
  virtual ~LoggerAppender() = default;
  virtual void Append(LogEvent logEvent) = 0;
  virtual std::string GetName() = 0;
  // The appender's direct path (see LineSink), or nullptr, the default, for none.
  virtual LineSink* GetLineSink() noexcept { return nullptr; }
};

// The base of an appender that renders each event from its view: it implements WriteLine
// (and GetName) alone, and is its own sink. Append is given here, once for all of them: it
// writes the event's view through WriteLine and then hands the event's value storage back to
// the calling thread for its next event. The console, file, journal and syslog appenders are
// made so.
class LineAppender : public LineSink, public LoggerAppender {
 public:
  void Append(LogEvent logEvent) final;
  LineSink* GetLineSink() noexcept final { return this; }
};

// Writes each line to standard output in one write, coloured by level (levels 1 to 5 only;
// any other level writes nothing). With NO_COLOR set to a non-empty value the colour
// sequences are left out. Offers the direct path.
class ConsoleAppender final : public LineAppender {
 public:
  std::string GetName() override;
  void WriteLine(const EventView& event) noexcept override;
};

// Appends each line to filePath in one write. The file and any missing directories are
// created on the first append; when that fails, every later append tries again. Opening
// never blocks (a FIFO without a reader counts as a failed open); writes block as usual. The
// descriptor is close-on-exec and is held for the rest of the process. After a write that
// failed part-way (a full disk), the next line starts with a line feed, so that it begins a
// text line of its own. Offers the direct path.
//
// In a privileged process (one started by a secure exec: set-user-ID, set-group-ID or a file
// capability; or one whose effective user is not its real one), whose working directory and
// so a relative path are its invoking user's choice, every open follows no symbolic link at
// the path and takes only a file of the effective user's own (with no second hard link when
// it is a regular file); any other file counts as a failed open. An ordinary process follows
// a link at the path on its first open, as below.
//
// With reopen set, the appender follows a rotation that moves or removes its file (as
// logrotate's create mode does): when a line is written in a later second of the wall clock
// than the last look (or after the clock was set back), it compares the file its path names
// with the one it holds. When the path names another file, or has named none at two looks in a
// row (so that a rotating program has its moment to create the new file itself), it opens the
// path anew and puts the new file in place of the old one under the same descriptor number,
// in one step: a line being written meanwhile lands whole in one file or the other. The path
// is only looked at when a line is written, so lines go to the old file until the first line
// written a second or more after the last look when the path names a new file, and until the
// first line written a second or more after the look that found the path empty when it
// names none; a logger that writes rarely may thus put lines into the moved file long
// after the rotation. Unlike the first open, which follows a symbolic link at the path
// (so a path may name a link on purpose), the reopen follows none and takes only a regular
// file: one planted by whoever else may write the directory is refused, and lines go on to
// the old file. A relative path stays with the working directory of the first successful
// open, for the looks, the reopen and an open after a lost descriptor alike, wherever the
// process goes later. The factory option is "reopen": a bool,
// or the text "true" or "false"; off by default.
class FileAppender final : public LineAppender {
 public:
  explicit FileAppender(std::string filePath, bool reopen = false);
  FileAppender(const FileAppender&) = delete;
  FileAppender& operator=(const FileAppender&) = delete;
  ~FileAppender() override;
  std::string GetName() override;
  void WriteLine(const EventView& event) noexcept override;

 private:
  class Writer;
  std::unique_ptr<Writer> writer;
};

struct LogAppenderConfig {
  std::string Type;                         // "type"
  std::map<std::string, std::any> Options;  // "options"
};

struct LogConfig {
  std::string Level;                   // "level", matched without regard to case
  std::vector<std::string> Appenders;  // "appenders"
};

struct LoggersConfig {
  std::map<std::string, LogAppenderConfig> Appenders;  // "appenders"
  std::map<std::string, LogConfig> Categories;         // "categories"
};

using AppenderFactory = std::function<std::shared_ptr<LoggerAppender>(const LogAppenderConfig&)>;

// The option readers of the built-in factories, for a factory of one's own, so that its
// options take the same kinds of value as theirs. A value of another kind than the reader
// takes counts as not set; none of them throws.
//
// The text of the option key, when it holds text of a kind a caller would pass: std::string,
// std::string_view, const char* or char* (a null one counts as not set), or
// std::filesystem::path. std::nullopt when the option is absent or holds anything else.
std::optional<std::string> TextOption(const std::map<std::string, std::any>& options,
                                      const std::string& key);
// The value of the option key when it holds an integer of any of the usual types, from
// signed and unsigned char (std::int8_t, std::uint8_t) to unsigned long long (an unsigned one
// above the range of long long counts as not set); std::nullopt otherwise, for a bool or a
// plain char too.
std::optional<long long> IntegerOption(const std::map<std::string, std::any>& options,
                                       const std::string& key);
// Whether the option key is on: a bool true, or the text "true" (of a kind TextOption
// takes); anything else, an absent option included, is off.
bool FlagOption(const std::map<std::string, std::any>& options, const std::string& key);

namespace internal {
class Registry;
}

// A named logger: category, level and the appenders it writes to, in order. Copies share the
// appender instances.
class Logger {
 public:
  // Asks each appender for its sink (GetLineSink), here and only here.
  Logger(std::string category, int level, std::vector<std::shared_ptr<LoggerAppender>> appenders);
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;
  // A logger moved from keeps no appender, its sinks included.
  Logger(Logger&& other) noexcept
      : category(std::move(other.category)),
        level(other.level),
        sink(std::exchange(other.sink, nullptr)),
        appenders(std::exchange(other.appenders, {})),
        sinks(std::exchange(other.sinks, {})) {}
  Logger& operator=(Logger&& other) noexcept {
    category = std::move(other.category);
    level = other.level;
    sink = std::exchange(other.sink, nullptr);
    appenders = std::exchange(other.appenders, {});
    sinks = std::exchange(other.sinks, {});
    return *this;
  }
  ~Logger() = default;

  template <class... T>
  void Error(const T&... msg) const {
    if (kError <= level) emit(kError, msg...);
  }
  template <class... T>
  void Warn(const T&... msg) const {
    if (kWarn <= level) emit(kWarn, msg...);
  }
  template <class... T>
  void Info(const T&... msg) const {
    if (kInfo <= level) emit(kInfo, msg...);
  }
  template <class... T>
  void Debug(const T&... msg) const {
    if (kDebug <= level) emit(kDebug, msg...);
  }
  template <class... T>
  void Trace(const T&... msg) const {
    if (kTrace <= level) emit(kTrace, msg...);
  }

  // Logs msg at an arbitrary level number, after the same level check. Lower case, unlike
  // the rest of the interface: it is the name hosts have always called it by.
  void log(int eventLevel, std::vector<Value> msg) const {  // NOLINT(readability-identifier-naming)
    if (eventLevel <= level) dispatch(eventLevel, std::move(msg));
  }

  const std::string& Category() const { return category; }
  int Level() const { return level; }
  const std::vector<std::shared_ptr<LoggerAppender>>& Appenders() const { return appenders; }
  // The sink this logger calls from the caller's own frame: its only appender's, or nullptr
  // (no appender, one without a sink, or several, whose sinks are called one after another).
  LineSink* Sink() const { return sink; }

 private:
  friend class internal::Registry;

  // For the registry, which asked each appender for its sink when it made it: sinks[i] is
  // what appenders[i] offers, or nullptr.
  Logger(std::string category, int level, std::vector<std::shared_ptr<LoggerAppender>> appenders,
         std::vector<LineSink*> sinks) noexcept;

  template <class... T>
  void emit(int eventLevel, const T&... msg) const {
    if constexpr (sizeof...(T) == 0) {
      send(eventLevel, nullptr, 0);
    } else {
      // Made in place, in the caller's frame, and handed on where they are: a sink takes
      // them as they are, and only an event for an appender without one gets storage of its
      // own, so that the usual call allocates nothing for its values.
      Value values[] = {Value(msg)...};
      send(eventLevel, values, sizeof...(T));
    }
  }
  // The sink is called from the caller's own frame: a line's write is then made with no
  // frame of the logger's still open, each of which would cost a mispredicted return once
  // the system call is back.
  void send(int eventLevel, Value* values, std::size_t count) const {
    if (sink != nullptr) [[likely]] {
      sink->WriteLine(EventView{category, Timestamp::Now(), eventLevel, {values, count}});
    } else {
      dispatch(eventLevel, values, count);
    }
  }
  // Hands the count values at values, which it may move from, to every appender, in list
  // order; for a logger without a single sink.
  void dispatch(int eventLevel, Value* values, std::size_t count) const;
  void dispatch(int eventLevel, std::vector<Value>&& data) const;

  std::string category;
  int level;
  // The sink of the only appender, when it offers one: events go there straight from the
  // caller's frame. Beside the fields the log call reads with it.
  LineSink* sink;
  std::vector<std::shared_ptr<LoggerAppender>> appenders;
  // What each of appenders offers as its direct path (nullptr for none), asked once, when the
  // appender or this logger was made: sinks are given the event's view, with no event made
  // and no call of Append.
  std::vector<LineSink*> sinks;
};

// Installs a configuration: builds the appenders it names (an unknown type yields a console
// appender) and the loggers of its categories. Loggers built earlier are kept as they were.
void Configure(const LoggersConfig& config);

// The logger of category name; never fails.
Logger GetLogger(const std::string& name);

// Registers (or replaces) the factory for an appender type name.
void RegistAppender(const std::string& typeName, AppenderFactory appenderCreatCb);

}  // namespace quillet

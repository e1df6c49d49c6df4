// quillet's appenders into the system's log: the journal (systemd-journald's native protocol)
// and syslog (a local syslog daemon's datagram socket). Neither is in the factory table to
// begin with; a host adds them with RegistJournalAppender() and RegistSyslogAppender(), and
// then configures appenders of the types "journal" and "syslog" like any other.
//
// Both send one datagram per event through a socket that never blocks a log call for more
// than a few milliseconds: when the daemon's queue stays full, is missing or is restarting,
// the event is dropped (and counted), and the socket connects again by itself, at most once a
// second while the daemon stays away. Once a queue stayed full through a wait, events that
// find it full are dropped without one until the next second or until one gets through.
// Nothing reaches the caller.
//
// Thread safety: an appender may be used by any number of loggers and threads at once. Both
// are LineAppenders and offer the direct path (LineSink), so a logger makes no event for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quillet/quillet.h"

namespace quillet {

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
inline constexpr const char* kSyslogSocket = "/dev/log";

// Sends each event to the journal as one entry with the fields
//   MESSAGE=           the message (the values, as the line shows them), line feeds and all;
//   PRIORITY=          from the level: error 3, warn 4, info 6, debug and trace 7 (a level
//                      number below error counts as error, one above trace as trace);
//   SYSLOG_IDENTIFIER= the identifier;
//   QUILLET_CATEGORY=  the category, left out when it is empty;
//   QUILLET_LEVEL=     the level's name ("trace" and "debug" share a priority).
// The journal stamps the entry's time and the sender's process itself. No CODE_FILE=,
// CODE_LINE= or CODE_FUNC= is sent: a log call does not know where it was made. An entry over
// 256 KiB, or one the socket does not take in one datagram, is sent through a sealed memory
// file, as the journal's protocol allows.
class JournalAppender final : public LineAppender {
 public:
  // An empty identifier stands for the program's name.
  explicit JournalAppender(std::string identifier = {}, std::string socketPath = kJournalSocket);
  ~JournalAppender() override;
  JournalAppender(const JournalAppender&) = delete;
  JournalAppender& operator=(const JournalAppender&) = delete;

  std::string GetName() override;  // "journal"
  void WriteLine(const EventView& event) noexcept override;
  // Events lost so far because the journal was missing, restarting or too slow.
  std::uint64_t Dropped() const noexcept;

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

// Sends each event to a local syslog daemon in the form it takes on its local socket by
// default (RFC 3164's, as syslog(3) sends it):
//   <PRI>Mmm dd hh:mm:ss identifier[pid]: category : level - message
// where PRI is facility * 8 + the severity of the level (error 3, warn 4, info 6, debug and
// trace 7) and the time is the event's, in local time. Control characters in the category and
// the message (line feeds included) are sent as "#" and three octal digits, the form rsyslog
// itself gives them, so that the entry stays one line whichever daemon receives it. A message
// that the socket takes in no single datagram is cut to its first 8 KiB, rsyslog's default
// limit.
class SyslogAppender final : public LineAppender {
 public:
  // facility is a syslog facility number (0 to 23: user is 1, daemon 3, local0 to local7 16 to
  // 23); an empty identifier stands for the program's name. Spaces, control bytes, ":" and
  // "[" in the identifier, which would end the tag early, are sent as "_".
  explicit SyslogAppender(const std::string& identifier = {}, int facility = 1,
                          std::string socketPath = kSyslogSocket);
  ~SyslogAppender() override;
  SyslogAppender(const SyslogAppender&) = delete;
  SyslogAppender& operator=(const SyslogAppender&) = delete;

  std::string GetName() override;  // "syslog"
  void WriteLine(const EventView& event) noexcept override;
  std::uint64_t Dropped() const noexcept;

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

// The factory of "journal". Options: "identifier" (text; the program's name by default) and
// "socket" (text; kJournalSocket by default).
std::shared_ptr<LoggerAppender> makeJournalAppender(const LogAppenderConfig& appenderConfig);

// The factory of "syslog". Options: "identifier" (text; the program's name by default),
// "facility" (a name such as "user", "daemon", "local0" to "local7", or a number from 0 to 23,
// an integer or its decimal text such as "3"; "user" by default, and for a value that is
// neither) and "socket" (text; kSyslogSocket by default).
std::shared_ptr<LoggerAppender> makeSyslogAppender(const LogAppenderConfig& appenderConfig);

// Register the factories above under "journal" and "syslog".
void RegistJournalAppender();
void RegistSyslogAppender();

}  // namespace quillet

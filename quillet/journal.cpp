// The journal appender: one entry per event, sent to systemd-journald's native socket in the
// journal's export form (NAME=value lines; a value with a line feed or other control bytes as
// NAME, a line feed, its 64-bit little-endian length, the value and a line feed).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "quillet/internal/datagram.h"
#include "quillet/internal/levels.h"
#include "quillet/internal/line.h"
#include "quillet/internal/write.h"
#include "quillet/quillet.h"
#include "quillet/systemlog.h"

namespace quillet {
namespace {

// The largest entry sent as a datagram; a larger one goes through a memory file. A stock
// kernel's socket buffers stop a little below this anyway, and where they are raised, an entry
// of megabytes in one datagram would take as much kernel memory in one piece.
constexpr std::size_t kLargestDatagram = 256 * 1024;
// The largest entry copied into one piece before it is sent.
constexpr std::size_t kGathered = 4096;

// A field of an entry made once, from the level table: its name, "=", its value and a line
// feed, where none of them needs the length-prefixed form.
struct FixedField {
  char text[32] = {};
  std::size_t size = 0;

  constexpr std::string_view view() const { return {text, size}; }
};

constexpr FixedField makeField(std::string_view nameEquals, std::string_view value) {
  FixedField field;
  for (const char c : nameEquals) field.text[field.size++] = c;
  for (const char c : value) field.text[field.size++] = c;
  field.text[field.size++] = '\n';
  return field;
}

// "PRIORITY=" and each syslog severity, 0 to 7.
constexpr auto kPriorityFields = [] {
  std::array<FixedField, 8> fields{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const char digit = static_cast<char>('0' + i);
    fields[i] = makeField("PRIORITY=", {&digit, 1});
  }
  return fields;
}();

// "QUILLET_LEVEL=" and the name of each level of the table, then that of every other number.
constexpr auto kLevelFields = [] {
  std::array<FixedField, internal::kLogLevelMap.size() + 1> fields{};
  for (std::size_t i = 0; i < internal::kLogLevelMap.size(); ++i) {
    fields[i] = makeField("QUILLET_LEVEL=", internal::kLogLevelMap[i].name);
  }
  fields.back() = makeField("QUILLET_LEVEL=", internal::kUnknownLevel);
  return fields;
}();

// The journal's priority is the level's syslog severity.
std::string_view priorityField(int level) {
  return kPriorityFields[static_cast<std::size_t>(internal::levelSeverity(level))].view();
}

std::string_view levelField(int level) {
  const auto index = static_cast<unsigned>(level);
  return kLevelFields[index < internal::kLogLevelMap.size() ? index : internal::kLogLevelMap.size()]
      .view();
}

// A value the NAME=value form cannot carry, or that the journal would show as binary in it:
// one with a line feed or any other control byte.
bool needsLength(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return true;
  }
  return false;
}

// The iovecs of one entry, pointing at its pieces where they are.
class Entry {
 public:
  void add(std::string_view piece) {
    pieces[pieceCount++] = {const_cast<char*>(piece.data()), piece.size()};
    byteCount += piece.size();
  }
  // A field whose name is given with its "=" (as "MESSAGE="), in whichever form value needs.
  void addField(std::string_view nameEquals, std::string_view value, char (&length)[8]) {
    if (!needsLength(value)) {
      add(nameEquals);
    } else {
      add(nameEquals.substr(0, nameEquals.size() - 1));
      add("\n");
      std::uint64_t n = value.size();
      for (char& byte : length) {
        byte = static_cast<char>(n & 0xff);
        n >>= 8;
      }
      add({length, sizeof length});
    }
    add(value);
    add("\n");
  }
  iovec* iov() { return pieces.data(); }
  std::size_t count() const { return pieceCount; }
  std::size_t size() const { return byteCount; }

 private:
  // Three fixed fields, then the category and the message in five pieces each at most.
  std::array<iovec, 13> pieces{};
  std::size_t pieceCount = 0;
  std::size_t byteCount = 0;
};

// Writes the whole entry into a sealed memory file, which the journal reads as the entry; for
// an entry larger than the socket takes in one datagram. A lost entry is counted once, here
// or by the socket.
void sendAsFile(internal::DatagramSocket& socket, Entry& entry) {
  // Copying megabytes into a file is not worth it when nobody is there to take it.
  if (!socket.reachable()) {
    socket.countDrop();
    return;
  }
  UniqueFd file(::memfd_create("quillet-journal", MFD_ALLOW_SEALING | MFD_CLOEXEC));
  bool built = static_cast<bool>(file);
  for (std::size_t i = 0; built && i < entry.count(); ++i) {
    const iovec& piece = entry.iov()[i];
    const std::string_view text(static_cast<const char*>(piece.iov_base), piece.iov_len);
    built = internal::writeLine(file.Get(), text) == text.size();
  }
  // The journal takes a memory file only once nobody can change it any more.
  if (!built || ::fcntl(file.Get(), F_ADD_SEALS,
                        F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    socket.countDrop();
    return;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = file.Get();
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  (void)socket.send(message);  // counts its own loss
}

}  // namespace

class JournalAppender::Impl {
 public:
  Impl(std::string identifier, std::string socketPath) : socket(std::move(socketPath)) {
    if (identifier.empty()) identifier = internal::programName();
    // The identifier's field is made once, in whichever form it needs.
    if (needsLength(identifier)) {
      identifierField = "SYSLOG_IDENTIFIER\n";
      std::uint64_t n = identifier.size();
      for (int i = 0; i < 8; ++i, n >>= 8) identifierField += static_cast<char>(n & 0xff);
    } else {
      identifierField = "SYSLOG_IDENTIFIER=";
    }
    identifierField += identifier;
    identifierField += '\n';
  }

  void send(std::string_view category, int level, std::span<const Value> data) noexcept {
    try {
      std::string& message = internal::entryBuffer();
      internal::appendMessage(message, data);
      Entry entry;
      char categoryLength[8];
      char messageLength[8];
      entry.add(priorityField(level));
      entry.add(levelField(level));
      entry.add(identifierField);
      if (!category.empty()) entry.addField("QUILLET_CATEGORY=", category, categoryLength);
      entry.addField("MESSAGE=", message, messageLength);
      internal::DatagramSocket::Sent sent = internal::DatagramSocket::Sent::kTooLarge;
      if (entry.size() <= kGathered) {
        // A usual entry is copied into one piece: send(2) of one piece costs the kernel less
        // than sendmsg(2) of several, far more than the copy does.
        thread_local std::string gathered;
        gathered.clear();
        for (std::size_t i = 0; i < entry.count(); ++i) {
          gathered.append(static_cast<const char*>(entry.iov()[i].iov_base),
                          entry.iov()[i].iov_len);
        }
        sent = socket.send(gathered);
      } else if (entry.size() <= kLargestDatagram) {
        msghdr datagram{};
        datagram.msg_iov = entry.iov();
        datagram.msg_iovlen = entry.count();
        sent = socket.send(datagram);
      }
      if (sent == internal::DatagramSocket::Sent::kTooLarge) sendAsFile(socket, entry);
    } catch (...) {
      // No memory for the message: the event is lost.
      socket.countDrop();
    }
  }

  std::uint64_t dropped() const noexcept { return socket.dropped(); }

 private:
  internal::DatagramSocket socket;
  std::string identifierField;
};

JournalAppender::JournalAppender(std::string identifier, std::string socketPath)
    : impl(std::make_unique<Impl>(std::move(identifier), std::move(socketPath))) {}

JournalAppender::~JournalAppender() = default;

void JournalAppender::WriteLine(const EventView& event) noexcept {
  impl->send(event.Category, event.Level, event.Data);
}

std::string JournalAppender::GetName() { return "journal"; }

std::uint64_t JournalAppender::Dropped() const noexcept { return impl->dropped(); }

std::shared_ptr<LoggerAppender> makeJournalAppender(const LogAppenderConfig& appenderConfig) {
  return std::make_shared<JournalAppender>(
      TextOption(appenderConfig.Options, "identifier").value_or(std::string()),
      TextOption(appenderConfig.Options, "socket").value_or(kJournalSocket));
}

void RegistJournalAppender() { RegistAppender("journal", makeJournalAppender); }

}  // namespace quillet

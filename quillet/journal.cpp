// The journal appender: one entry per event, sent to systemd-journald's native socket in the
// journal's export form (NAME=value lines; a value with a line feed or other control bytes as
// NAME, a line feed, its 64-bit little-endian length, the value and a line feed).
#include <array>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "quillet/datagram.h"
#include "quillet/internal.h"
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

// The journal's priorities (syslog severities) of levels 0 to 5; a number outside the table
// counts as the nearer end.
constexpr std::array<std::string_view, 6> kPriorityFields{
    "PRIORITY=3\n", "PRIORITY=3\n", "PRIORITY=4\n", "PRIORITY=6\n", "PRIORITY=7\n", "PRIORITY=7\n",
};
constexpr std::array<std::string_view, 7> kLevelFields{
    "QUILLET_LEVEL=off\n",     "QUILLET_LEVEL=error\n", "QUILLET_LEVEL=warn\n",
    "QUILLET_LEVEL=info\n",    "QUILLET_LEVEL=debug\n", "QUILLET_LEVEL=trace\n",
    "QUILLET_LEVEL=Unknown\n",
};

std::string_view priorityField(int level) {
  if (level < 0) return kPriorityFields[0];
  return kPriorityFields[static_cast<std::size_t>(level) < kPriorityFields.size()
                             ? static_cast<std::size_t>(level)
                             : kPriorityFields.size() - 1];
}

std::string_view levelField(int level) {
  const auto index = static_cast<unsigned>(level);
  return kLevelFields[index < kLevelFields.size() - 1 ? index : kLevelFields.size() - 1];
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
    iov_[count_++] = {const_cast<char*>(piece.data()), piece.size()};
    size_ += piece.size();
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
  iovec* iov() { return iov_.data(); }
  std::size_t count() const { return count_; }
  std::size_t size() const { return size_; }

 private:
  // Three fixed fields, then the category and the message in five pieces each at most.
  std::array<iovec, 13> iov_{};
  std::size_t count_ = 0;
  std::size_t size_ = 0;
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

class JournalAppender::Impl final : public LineSink {
 public:
  Impl(std::string identifier, std::string socketPath) : socket_(std::move(socketPath)) {
    if (identifier.empty()) identifier = internal::programName();
    // The identifier's field is made once, in whichever form it needs.
    if (needsLength(identifier)) {
      identifierField_ = "SYSLOG_IDENTIFIER\n";
      std::uint64_t n = identifier.size();
      for (int i = 0; i < 8; ++i, n >>= 8) identifierField_ += static_cast<char>(n & 0xff);
    } else {
      identifierField_ = "SYSLOG_IDENTIFIER=";
    }
    identifierField_ += identifier;
    identifierField_ += '\n';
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
      entry.add(identifierField_);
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
        sent = socket_.send(gathered);
      } else if (entry.size() <= kLargestDatagram) {
        msghdr datagram{};
        datagram.msg_iov = entry.iov();
        datagram.msg_iovlen = entry.count();
        sent = socket_.send(datagram);
      }
      if (sent == internal::DatagramSocket::Sent::kTooLarge) sendAsFile(socket_, entry);
    } catch (...) {
      // No memory for the message: the event is lost.
      socket_.countDrop();
    }
  }

  void WriteLine(const EventView& event) noexcept override {
    send(event.Category, event.Level, event.Data);
  }

  std::uint64_t dropped() const noexcept { return socket_.dropped(); }

 private:
  internal::DatagramSocket socket_;
  std::string identifierField_;
};

JournalAppender::JournalAppender(std::string identifier, std::string socketPath)
    : impl_(std::make_unique<Impl>(std::move(identifier), std::move(socketPath))) {}

JournalAppender::~JournalAppender() = default;

void JournalAppender::Append(LogEvent logEvent) {
  impl_->send(logEvent.Category, logEvent.Level, logEvent.Data);
  internal::recycleValues(logEvent.Data);
}

std::string JournalAppender::GetName() { return "journal"; }

LineSink* JournalAppender::GetLineSink() noexcept { return impl_.get(); }

std::uint64_t JournalAppender::Dropped() const noexcept { return impl_->dropped(); }

std::shared_ptr<LoggerAppender> makeJournalAppender(const LogAppenderConfig& appenderConfig) {
  return std::make_shared<JournalAppender>(
      internal::textOption(appenderConfig.Options, "identifier").value_or(std::string()),
      internal::textOption(appenderConfig.Options, "socket").value_or(kJournalSocket));
}

void RegistJournalAppender() { RegistAppender("journal", makeJournalAppender); }

}  // namespace quillet

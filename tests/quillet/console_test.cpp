// The console appender's colours, what it leaves unwritten, and what it escapes.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "quillet/quillet.h"
#include "quillet_util.h"

namespace {

using quillet::ConsoleAppender;
using quillet::LogEvent;
using quillet_test::StdoutCapture;

// Checks what the console appender writes to standard output, byte for byte, by comparing captured
// output with the line that the shared helper renders for the same event. NO_COLOR decides whether
// colours appear, so it is saved and cleared before each test and put back afterwards. Tests that
// need the variable set it themselves after that point. Events built by the two static helpers
// carry a zero timestamp, which keeps both sides of a comparison identical.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied into saved_ before the variable is removed, since the pointer from getenv
    // need not outlive that change.
    if (const char* old = std::getenv("NO_COLOR")) saved_ = old;
    ::unsetenv("NO_COLOR");
  }
  void TearDown() override {
    // An optional keeps unset apart from set but empty: an empty NO_COLOR comes back empty.
    if (saved_) {
      ::setenv("NO_COLOR", saved_->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }

  static std::string appended(int level) {
    const LogEvent event{"c", quillet::Timestamp{}, level, {"m"}};
    StdoutCapture capture;
    ConsoleAppender().Append(event);
    return capture.take();
  }
  static std::string line(int level) {
    return quillet_test::lineOf(LogEvent{"c", quillet::Timestamp{}, level, {"m"}});
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(Console, ColoursByLevelWithResetAfterTheLineFeed) {
  const std::vector<std::pair<int, std::string>> colours = {
      {1, "\x1b[1;31m"}, {2, "\x1b[1;33m"}, {3, "\x1b[1;32m"}, {4, "\x1b[1;34m"}, {5, "\x1b[1;35m"},
  };
  for (const auto& [level, colour] : colours) {
    EXPECT_EQ(appended(level), colour + line(level) + "\x1b[0m") << level;
  }
}

TEST_F(Console, WritesNothingOutsideLevelsOneToFive) {
  for (const int level : {0, 6, 7, -1}) EXPECT_EQ(appended(level), "") << level;
}

TEST_F(Console, NoColorDropsTheSequencesOnlyWhenNonEmpty) {
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_EQ(appended(1), line(1));
  EXPECT_EQ(appended(0), "");
  ::setenv("NO_COLOR", "", 1);
  EXPECT_EQ(appended(1), "\x1b[1;31m" + line(1) + "\x1b[0m");
}

// A value cannot reach the terminal with sequences of its own: only the line's colour and
// its reset are escape characters, and the line is one text line.
TEST_F(Console, EscapeSequencesInValuesAndCategoryAreWrittenEscaped) {
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
  // here the 31.
  const LogEvent event{"cat\x1b[8m",
                       quillet::Timestamp{},
                       1,
                       {"\x1b]0;owned\x07\x1b[2J",
                        "\r\xc2\x9b"
                        "31m\n"}};
  StdoutCapture capture;
  ConsoleAppender().Append(event);
  const std::string out = capture.take();
  EXPECT_EQ(out,
            "\x1b[1;31m[1970-01-01 00:00:00] cat\\x1b[8m : error - "
            "\\x1b]0;owned\\x07\\x1b[2J\\r\\xc2\\x9b31m\\n\n\x1b[0m");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\x1b'), 2);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace

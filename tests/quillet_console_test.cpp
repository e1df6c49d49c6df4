// The console appender's colours, and what it leaves unwritten.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "quillet/internal.h"
#include "quillet/quillet.h"
#include "quillet_util.h"

namespace {

using quillet::ConsoleAppender;
using quillet::LogEvent;
using quillet_test::StdoutCapture;

// Each test starts with NO_COLOR unset and gets the caller's value back afterwards, so the
// expected colours don't depend on the shell that runs the tests.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the unsetenv below may invalidate the pointer. An
    // empty optional means the variable was unset, which TearDown keeps apart from set but empty.
    if (const char* old = std::getenv("NO_COLOR")) saved_ = old;
    ::unsetenv("NO_COLOR");
  }
  void TearDown() override {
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
  // Builds the same event as appended(), default timestamp included, so the two texts can be
  // compared exactly.
  static std::string line(int level) {
    return quillet::internal::format(LogEvent{"c", quillet::Timestamp{}, level, {"m"}});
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
  // Level 0 stays unwritten in plain mode too, so the level check doesn't depend on colouring.
  EXPECT_EQ(appended(0), "");
  ::setenv("NO_COLOR", "", 1);
  EXPECT_EQ(appended(1), "\x1b[1;31m" + line(1) + "\x1b[0m");
}

}  // namespace

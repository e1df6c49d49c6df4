// The master's option parser. The input is the command line, one argument a line: the first
// line is the program as invoked, the others its arguments. Whatever they hold, the parser
// returns; it asks for exit status 0 exactly when its text is the usage (help) and 2 exactly
// when its text is an error message, and the usage always follows an error message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "tolvane/internal/master.h"

namespace {

using kit_fuzz::require;
using tolvane::internal::Options;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether arg spells the option name with one or two dashes, alone or before "=".
bool spells(std::string_view arg, std::string_view name) {
  for (const std::string_view dashes : {"-", "--"}) {
    if (!startsWith(arg, dashes)) continue;
    const std::string_view rest = arg.substr(dashes.size());
    if (startsWith(rest, name) && (rest.size() == name.size() || rest[name.size()] == '=')) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  for (;;) {
    const std::size_t end = input.find('\n');
    words.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  const std::string program = words.front();
  const std::vector<std::string> args(words.begin() + 1, words.end());

  const Options options = tolvane::internal::parseOptions(program, args);

  const std::string usage =
      "Usage of " + program +
      ":\n  -s string\n    \tsend signal to daemon. support: reload, quit and status\n";
  const std::string& text = options.stderrText;
  switch (options.action) {
    case Options::Action::kRun:
      require(text.empty(), "a run prints nothing");
      break;
    case Options::Action::kHelp:
      require(options.exitStatus == 0, "help exits with status 0");
      require(text == usage, "help prints the usage alone");
      break;
    case Options::Action::kError: {
      require(options.exitStatus == 2, "an error exits with status 2");
      require(text.size() > usage.size() && text.ends_with(usage),
              "the usage follows the error message");
      const std::string_view message(text.data(), text.size() - usage.size());
      require(message.find('\n') == message.size() - 1, "the error message is one line");
      const std::string_view line = message.substr(0, message.size() - 1);
      constexpr std::string_view kUndefined = "flag provided but not defined: -";
      bool named = false;
      for (const std::string& arg : args) {
        if (line == "bad flag syntax: " + arg) named = true;
        if (startsWith(line, kUndefined)) {
          const std::string_view name = line.substr(kUndefined.size());
          named = named || (name != "s" && spells(arg, name));
        }
      }
      if (line == "flag needs an argument: -s") {
        named = !args.empty() && (args.back() == "-s" || args.back() == "--s");
      }
      require(named, "the error message is one of the parser's and names an argument");
      break;
    }
  }
  return 0;
}

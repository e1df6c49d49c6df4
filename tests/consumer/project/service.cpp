/*
 * Uses both libraries' headers, version macros and functions behind one entry point, whose result
 * serves as the process's exit status.
 */
#include "service.h"

#include <string>

#include "quillet/quillet.h"
#include "tolvane/tolvane.h"

// A macro that is undefined or not a constant number stops the build here.
static_assert(QUILLET_VERSION_MAJOR >= 0 && QUILLET_VERSION_MINOR >= 0 &&
              QUILLET_VERSION_PATCH >= 0);
static_assert(TOLVANE_VERSION_MAJOR >= 0 && TOLVANE_VERSION_MINOR >= 0 &&
              TOLVANE_VERSION_PATCH >= 0);

int consumerMain(int argc, char** argv) {
  // Success is 0, so a master gives 0 and any other process 1.
  if (argc < 2) return tolvane::IsMaster() ? 0 : 1;
  quillet::LoggersConfig config;
  config.Appenders["f"] = {"file", {{"file", std::string(argv[1])}}};
  config.Categories["default"] = {"debug", {"f"}};
  quillet::Configure(config);
  quillet::GetLogger("consumer")
      .Debug("installed ", QUILLET_VERSION_STRING, " ", TOLVANE_VERSION_STRING);
  return 0;
}

// Links against the installed packages; run with an argument it logs one line to that file.
#include "quillet/quillet.h"
#include "tolvane/tolvane.h"

int main(int argc, char** argv) {
  if (argc < 2) return tolvane::IsMaster() ? 0 : 1;
  quillet::LoggersConfig config;
  config.Appenders["f"] = {"file", {{"file", std::string(argv[1])}}};
  config.Categories["default"] = {"debug", {"f"}};
  quillet::Configure(config);
  quillet::GetLogger("consumer").Debug("installed ", 1);
  return 0;
}

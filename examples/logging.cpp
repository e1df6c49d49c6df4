// Logging from one's own program: one file appender, a default category up to debug and one
// category held to warnings. Writes "logs/app.log" under the working directory.
#include <system_error>

#include "quillet/quillet.h"

int main() {
  quillet::LoggersConfig config;
  config.Appenders["app"] = {"file", {{"file", std::string("logs/app.log")}}};
  config.Categories["default"] = {"debug", {"app"}};  // every category, up to debug
  config.Categories["net"] = {"warn", {"app"}};       // this one only up to warn
  quillet::Configure(config);

  const quillet::Logger log = quillet::GetLogger("worker");
  // [2026-12-20 14:05:07] worker : debug - started with 4 threads
  log.Debug("started with ", 4, " threads");
  log.Error("open failed: ", std::make_error_code(std::errc::permission_denied));

  const quillet::Logger net = quillet::GetLogger("net");
  net.Info("connected");  // below warn: not written
  net.Warn("retrying in ", 2.5, " s");
  return 0;
}

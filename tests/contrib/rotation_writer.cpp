// Logs "line N" for N = 0, 1, ... through the file appender into "flog.log" in the working
// directory, 64 lines a millisecond at most. Once the file has shrunk (it was truncated in
// place), it logs 5000 lines more, then "end N" naming the last, and exits 0. It exits 1 when
// the file has not shrunk within a million lines.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "quillet/quillet.h"

namespace {

constexpr uint64_t kBurst = 64;
constexpr uint64_t kAfterShrink = 5000;
constexpr uint64_t kLimit = 1'000'000;

off_t sizeOf(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main() {
  quillet::LoggersConfig config;
  config.Appenders["flog"] = {"file", {{"file", std::string("flog.log")}}};
  config.Categories["default"] = {"debug", {"flog"}};
  quillet::Configure(config);
  const quillet::Logger log = quillet::GetLogger("writer");

  off_t last = 0;
  bool shrunk = false;
  uint64_t until = kLimit;
  for (uint64_t n = 0; n < until; ++n) {
    log.Debug("line ", n);
    if (shrunk || n % kBurst != kBurst - 1) continue;
    const off_t size = sizeOf("flog.log");
    if (size < last) {
      shrunk = true;
      until = n + 1 + kAfterShrink;
      continue;
    }
    last = size;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!shrunk) {
    std::fprintf(stderr, "flog.log was not truncated within %llu lines\n",
                 static_cast<unsigned long long>(kLimit));
    return 1;
  }
  log.Debug("end ", until - 1);
  return 0;
}

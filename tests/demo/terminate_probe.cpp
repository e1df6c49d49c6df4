// Linked the way the demo is (the C++ runtime static, with demo/terminate.cpp): exits 1 when
// the handler std::terminate calls is not std::abort, and otherwise ends through std::terminate
// with an exception nobody catches, which the verbose handler would describe on standard error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

int main() {
  if (std::get_terminate() != &std::abort) {
    std::fputs("the terminate handler is not std::abort\n", stderr);
    return 1;
  }
  throw std::runtime_error("nobody catches this");
}

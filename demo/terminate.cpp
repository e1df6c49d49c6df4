// The handler std::terminate calls: abort, without the C++ runtime's verbose handler. That
// handler prints the type of an uncaught exception and so brings the runtime's name
// demangler, some tens of kilobytes of code, into every daemon and task of the demo, which
// links the runtime statically. Nothing in the demo throws to the top, and the daemon's and
// the task's standard error is the null device anyway. Defining the variable here keeps the
// runtime's own definition, and with it the demangler, out of the link.
#include <cstdlib>
#include <exception>

namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}  // namespace __cxxabiv1

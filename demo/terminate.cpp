// The handler std::terminate calls: abort, without the C++ runtime's verbose handler. That
// handler prints the type of an uncaught exception and so brings the runtime's name
// demangler, some tens of kilobytes of code, into every daemon and task of the demo, which
// links the runtime statically. Nothing in the demo throws to the top, and the daemon's and
// the task's standard error is the null device anyway.
//
// What this relies on, in libstdc++ (GCC 12, and since the handler variable was made):
// - the variable below is the one std::terminate and std::get_terminate read, and it is
//   defined alone in its own archive member (eh_term_handler.o), initialised to the verbose
//   handler. Defined here, it satisfies the runtime's references, so that member is never
//   taken from libstdc++.a;
// - the only other reference to the verbose handler, std::set_terminate(nullptr) restoring
//   the default, sits in a section of its own that --gc-sections drops while nothing calls
//   std::set_terminate (the demo links with --gc-sections, see CMakeLists.txt).
// Should a runtime define the variable beside something the program needs, the link fails
// with a second definition; should it stop reading the variable, or reach the verbose handler
// another way, tests/demo/terminate.sh fails: a probe linked like the demo must end by
// SIGABRT with nothing on standard error, and neither it nor the demo may hold the verbose
// handler or the demangler.
#include <cstdlib>
#include <exception>

namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}  // namespace __cxxabiv1

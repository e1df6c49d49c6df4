// The journal and syslog rows of quillet_bench: call setUpSystemLogBench() first thing in
// main, while the program has one thread, so that it can move into namespaces of its own.
#pragma once

void setUpSystemLogBench();

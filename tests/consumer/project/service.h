// The consumer's shared library: with an argument it logs one line naming both libraries'
// versions to that file; without one it reports whether this process is a master.
#pragma once

int consumerMain(int argc, char** argv);

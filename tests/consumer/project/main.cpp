// Links only the consumer's shared library, which holds the kit's libraries.
#include "service.h"

int main(int argc, char** argv) { return consumerMain(argc, argv); }

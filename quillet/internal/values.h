// Internal: the calling thread's spare storage for the values of an event. A logger that
// hands events to appenders builds each event's values in it, and an appender that has
// written an event gives the storage back, so that the usual call allocates nothing. The
// storage is the calling thread's own; nothing here is shared between threads. Not installed.
#pragma once

#include <vector>

#include "quillet/quillet.h"

namespace quillet::internal {

// Storage for the values of the thread's next event, empty: the spare one when the thread
// has it, a new vector otherwise.
std::vector<Value> takeSpare() noexcept;

// Takes back the value storage of an event that its appender has written and nobody else
// will read: the values are destroyed, and the emptied storage (when it is small) becomes the
// calling thread's spare. Leaves values empty, or as it was when the storage is not kept.
void recycleValues(std::vector<Value>& values) noexcept;

}  // namespace quillet::internal

// UniqueFd's close.
#include "quillet/unique_fd.h"

#include <unistd.h>

namespace quillet {

// A close that fails (EINTR included) has released the descriptor on Linux all the same, so
// it is never retried: the number may already be another thread's.
void UniqueFd::closeFd(int fd) noexcept { ::close(fd); }

}  // namespace quillet

// The calling thread's spare storage for the values of an event (see internal/values.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "quillet/internal/values.h"
#include "quillet/quillet.h"

namespace quillet::internal {
namespace {

using Values = std::vector<Value>;

// Spare storage for the values of a thread's next event (for a logger that hands events to
// appenders) holds no values, only capacity, and never more than a few dozen values' worth, so
// that one huge call does not pin its memory. It is the thread's own: an event's values are
// moved into it, written by a built-in appender, then taken back, all on the one thread (an
// event handed to another thread is destroyed there, or taken back into that thread's spare).
constexpr std::size_t kSpareCapacity = 32;

// The thread's spare. Constant-initialised and trivially destructible, so that reaching it
// costs no guard and it stays readable while the thread ends.
struct SpareState {
  enum class Spare : std::uint8_t {
    kNone,  // not made yet
    kMade,  // spareBytes holds a vector
    kGone,  // the thread is ending and the vector has been destroyed
  };

  Spare spare = Spare::kNone;
  alignas(Values) unsigned char spareBytes[sizeof(Values)] = {};

  Values& spareValues() { return *std::launder(reinterpret_cast<Values*>(spareBytes)); }
};
constinit thread_local SpareState spareState;

// Destroys the thread's spare when the thread ends. It is made, and so registered for the
// thread's end, only together with the spare.
struct SpareOwner {
  SpareOwner() = default;
  SpareOwner(const SpareOwner&) = delete;
  SpareOwner& operator=(const SpareOwner&) = delete;
  ~SpareOwner() {
    if (!owning) return;
    SpareState& state = spareState;
    std::destroy_at(&state.spareValues());
    state.spare = SpareState::Spare::kGone;
  }

  bool owning = false;
};
thread_local SpareOwner spareOwner;

// Makes the thread's spare from values' storage: the thread's first event.
[[gnu::noinline]] void makeSpare(Values& values) noexcept {
  values.clear();
  SpareState& state = spareState;
  spareOwner.owning = true;
  ::new (state.spareBytes) Values(std::move(values));
  state.spare = SpareState::Spare::kMade;
}

}  // namespace

Values takeSpare() noexcept {
  SpareState& state = spareState;
  if (state.spare == SpareState::Spare::kMade) return std::move(state.spareValues());
  return {};
}

void recycleValues(Values& values) noexcept {
  // Storage too large to keep goes with its values as usual; none at all is nothing to keep.
  if (values.capacity() > kSpareCapacity || values.capacity() == 0) return;
  SpareState& state = spareState;
  if (state.spare == SpareState::Spare::kMade) {
    Values& slot = state.spareValues();
    // A spare that is already there (the values of a copy, or of a nested call) stays.
    if (slot.capacity() != 0) return;
    values.clear();
    slot.swap(values);
  } else if (state.spare == SpareState::Spare::kNone) {
    makeSpare(values);
  }
}

}  // namespace quillet::internal

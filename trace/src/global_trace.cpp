// The module's one trace object and its export. Both live in one object file, so that a
// deliverable that traces always exports gg_ptrc.
#include "trace/CCVeskTrace.h"

// Made before any other static object of the deliverable, which may trace. clang 14 cannot
// evaluate libstdc++'s string constructors at compile time (it refuses their writes into the
// inline buffer), so there the first place among the static constructors stands for constinit.
#if defined(__clang__)
__attribute__((init_priority(101))) CCVeskTrace gg_trace;
#else
constinit CCVeskTrace gg_trace;
#endif

extern "C" {
__attribute__((visibility("default"), used)) CCVeskTrace* gg_ptrc = nullptr;
}

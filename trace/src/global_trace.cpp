// The module's one trace object and its export. Both live in one object file, so that a
// deliverable that traces always exports gg_ptrc.
#include "trace/CCVeskTrace.h"

constinit CCVeskTrace gg_trace;

extern "C" {
__attribute__((visibility("default"), used)) CCVeskTrace* gg_ptrc = nullptr;
}

// A number that names the calling thread among all threads of the machine, past and present:
// mutex ownership is recorded with it, so an owner that died can never be mistaken for a live
// thread that happens to get the same thread id later.
#pragma once

#include <cstdint>

namespace platform::sync::detail {

std::uint64_t ThreadToken();

}  // namespace platform::sync::detail

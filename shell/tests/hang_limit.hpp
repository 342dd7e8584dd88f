#pragma once
// How long a test waits for what the program shows before it calls the run hung. Only a hung
// run ever reaches it: a loaded machine, a sanitizer build or a slow virtual display take
// seconds where a quiet machine takes milliseconds, never minutes.

#include <chrono>

namespace tessary::testing {

inline constexpr std::chrono::minutes kHangLimit{5};

}  // namespace tessary::testing

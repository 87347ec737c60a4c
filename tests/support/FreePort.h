// FreePort: a TCP port no one listens on now, for a server of the test's own.
#pragma once

#include <cstdint>

namespace vlpt::test {

// A port the kernel gave out on the loopback address and took back at once: free now, and not
// soon given out again, though another process may still take it first. 0 when none was given.
std::uint16_t FreePort();

} // namespace vlpt::test

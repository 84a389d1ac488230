#pragma once
// Only one instance of the program shows a window. The lock is a TCP port bound on the
// loopback interface: no lock file, nothing stale, and the system frees the port when
// the holder ends in any way, a crash included. Nothing ever reads or writes the port.
#include <cstdint>

namespace core::single_instance {

// Binds and listens on 127.0.0.1 at LOCK_PORT and keeps the socket open until the
// process ends. True when this process now holds the lock; false when binding or
// listening failed for any reason (another instance, an unrelated program, a second
// call in the holding process). An error creating the socket itself is thrown.
bool acquire();

}  // namespace core::single_instance

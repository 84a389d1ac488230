/*
 * Flushes both standard streams, then ends the process with _exit.
 */
#include "core/exit_status.h"

#include <unistd.h>

#include <cstdio>

namespace core::exit_status {

void end_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace core::exit_status

#include <csignal>

#include "shell/startup.h"

int main(int argc, char** argv) {
    // A peer that hangs up (a page, the relay's client, a closed stdout pipe) must end a
    // write with an error, never the whole program.
    std::signal(SIGPIPE, SIG_IGN);
    // Never returns: every road ends the process through core::exit_status::end_now.
    shell::startup::run(argc, argv);
}

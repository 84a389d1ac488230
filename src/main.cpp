#include <csignal>

#include "shell/startup.h"

int main(int argc, char** argv) {
    // A peer that hangs up (a page, the relay's client, a closed stdout pipe) must end a
    // write with an error, never the whole program.
    std::signal(SIGPIPE, SIG_IGN);
    return shell::startup::run(argc, argv);
}

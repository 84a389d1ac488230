// Preloaded (LD_PRELOAD) into the launches of the program's tests: in a process started as
// "Tavlin" it registers an exit handler that appends the process id to the file
// $TAVLIN_EXIT_PROBE. Exit handlers run when a process returns from
// main or calls exit(), and static destructors run there too; the program must end through
// _exit on every road, where none of them runs, so the file must stay empty. Other
// processes of a scenario (the shell, the tools, the web views) are left alone.
//
// Built without the sanitizers: it is loaded into plain processes too.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char marker[4096];

void note_exit_handlers() {
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(::getpid()));
    if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(n));
    ::close(fd);
}

__attribute__((constructor)) void watch_the_program() {
    const char* path = std::getenv("TAVLIN_EXIT_PROBE");
    if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof marker) return;
    if (std::strcmp(program_invocation_short_name, "Tavlin") != 0) return;
    std::strcpy(marker, path);
    std::atexit(note_exit_handlers);
}

}  // namespace

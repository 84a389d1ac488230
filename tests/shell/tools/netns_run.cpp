// Runs a command in a network namespace of its own with only the loopback interface up,
// so a launch scenario can take the machine-wide single-instance port without meeting
// test programs that run in parallel (or a real instance on this machine).
//
//   netns_run [--resolv-conf FILE] command [args...]
//
// With --resolv-conf the command also gets a mount namespace of its own in which FILE is
// /etc/resolv.conf, so a scenario can point name resolution at a server of its own
// without touching the machine's.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
    int first = 1;
    const char* resolv_conf = nullptr;
    if (argc > 2 && std::string_view(argv[1]) == "--resolv-conf") {
        resolv_conf = argv[2];
        first = 3;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: netns_run [--resolv-conf FILE] command [args...]\n");
        return 2;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return 77;
    }
    if (resolv_conf != nullptr) {
        // Private propagation first: without it the bind mount would reach the machine's
        // own mount namespace through a shared root.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            std::perror("netns_run: private /etc/resolv.conf");
            return 77;
        }
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return 77;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return 77;
    ::close(s);
    ::execvp(argv[first], argv + first);
    std::perror("execvp");
    return 127;
}

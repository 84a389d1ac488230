#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for tests that play the
// peer of a local connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "base/files.h"

namespace test_support {

struct LoopbackListener {
    base::UniqueFd fd;
    int port = 0;
};

// Throws std::runtime_error when the socket cannot be made, so a test never goes on with
// a listener that is not there.
inline LoopbackListener listen_on_loopback(int backlog = 4) {
    LoopbackListener listener;
    listener.fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener.fd || ::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd.get(), backlog) != 0 ||
        ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback listener");
    listener.port = ntohs(address.sin_port);
    return listener;
}

// Whether the peer ended the stream (an end or a reset) within `wait`; what came before it
// goes to `got`. The wait ends as soon as the stream does.
inline bool ended_within(int fd, std::chrono::milliseconds wait, std::string* got = nullptr) {
    const auto until = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return n == 0 || errno != EAGAIN;
        if (got) got->append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace test_support

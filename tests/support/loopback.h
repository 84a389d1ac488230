#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for tests that play the
// peer of a local connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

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

}  // namespace test_support

#include "core/single_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/internal/single_instance.h"
#include "base/error.h"
#include "base/files.h"

namespace core::single_instance {
namespace {

// The lock socket, held for the life of the process and never closed: closing it
// would let a second instance start. Written once on the main thread during start-up.
int lock_socket = -1;

}  // namespace

bool acquire() {
    // Close-on-exec, so the relaunch step's child processes never keep the port after
    // this process ends. No SO_REUSEADDR: the bind must fail while anyone holds it.
    base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) base::OSError::raise_errno(errno);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(detail::LOCK_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (::listen(sock.get(), 1) != 0) return false;

    lock_socket = sock.release();
    return true;
}

}  // namespace core::single_instance

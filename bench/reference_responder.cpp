// The reference a server is measured against: the least a responder can do. One blocking
// recvfrom/sendto loop that answers the datagram "ping" with "ready" to its sender and ignores
// everything else.
// Usage: bench_reference ADDRESS PORT
#include "udp.h"

#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ADDRESS PORT\n", argv[0]);
        return 2;
    }
    const int fd = bench::boundSocket(argv[1], bench::portArgument(argv[2]));
    char buffer[65536];
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n == 4 && std::memcmp(buffer, "ping", 4) == 0) {
            sendto(fd, "ready", 5, 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
        }
    }
}

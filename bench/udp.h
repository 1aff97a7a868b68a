#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// What the two benchmark tools share: a UDP socket bound to one address and port, of either
// family.
namespace bench {

// A socket address of either family and its length.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
    int family() const { return address.ss_family; }
};

// `address` (dotted IPv4 or IPv6) at `port`; ends the program when it is neither.
inline Endpoint endpoint(const std::string& address, std::uint16_t port) {
    Endpoint result;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.address);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        result.length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        result.length = sizeof *v6;
    } else {
        std::fprintf(stderr, "not an IP address: %s\n", address.c_str());
        std::exit(2);
    }
    return result;
}

// A bound UDP socket; ends the program when the address cannot be bound.
inline int boundSocket(const std::string& address, std::uint16_t port) {
    const Endpoint local = endpoint(address, port);
    const int fd = socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, local.get(), local.length) != 0) {
        std::perror("bind");
        std::exit(2);
    }
    return fd;
}

inline std::uint16_t portArgument(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value <= 0 || value > 65535) {
        std::fprintf(stderr, "not a port: %s\n", text);
        std::exit(2);
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace bench

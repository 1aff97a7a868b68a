#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// What the two benchmark tools share: a UDP socket bound to one IPv4 address and port.
namespace bench {

inline sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", address.c_str());
        std::exit(2);
    }
    return sa;
}

// A bound UDP socket; ends the program when the address cannot be bound.
inline int boundSocket(const std::string& address, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = ipv4(address, port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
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

#pragma once

#include <QHostAddress>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace kestro {

// A lookup under way; destroying the handle abandons it, and its answer never comes.
class HostLookup {
  public:
    virtual ~HostLookup() = default;
};

// The system's resolver of host names (getaddrinfo: the hosts file and DNS, in the order
// nsswitch.conf gives them).
class HostResolver {
  public:
    virtual ~HostResolver() = default;

    // Looks `name` up off the event loop. `done` runs once, from the event loop, with the
    // name's addresses in the order the resolver gave them, each once; none when the name was
    // not found or has no address. Whether `name` is a name is the caller's to know: an address
    // literal is never given.
    virtual std::unique_ptr<HostLookup> lookUp(
        const QString& name, std::function<void(const std::vector<QHostAddress>&)> done) = 0;
};

}  // namespace kestro

#pragma once

#include "platform/datagram_endpoint.h"
#include "wire/nested_dispatch.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace kestro {

// The run's datagram endpoint, owned by the start-up: it opens the endpoint, hands every
// datagram that arrives to one handler (nested no deeper than NestedDispatch allows) and closes
// it for good or for a fresh one. Windows only observe what passes through it.
class DatagramLink {
  public:
    using EndpointFactory = std::function<std::unique_ptr<DatagramEndpoint>()>;

    explicit DatagramLink(EndpointFactory makeEndpoint);
    DatagramLink(const DatagramLink&) = delete;
    DatagramLink& operator=(const DatagramLink&) = delete;

    // Every datagram the endpoint receives goes to `handler`. Set once, before the first open().
    void setHandler(std::function<void(const Datagram&)> handler);

    // The bound on nested dispatch: depth, waiting datagrams, the count of dropped ones, and
    // the report of each burst of drops (NestedDispatch::onDropped).
    NestedDispatch& nestedDispatch() { return nested_; }

    // Opens a fresh endpoint in place of the current one (closed or not): nothing from the old
    // one is dispatched any more.
    DatagramEndpoint& open();
    bool isOpen() const { return endpoint_ && open_; }
    // The endpoint opened last; open() must have been called.
    DatagramEndpoint& endpoint() { return *endpoint_; }
    const DatagramEndpoint& endpoint() const { return *endpoint_; }

    // Closes the endpoint; datagrams that still wait for dispatch are dropped with it. No
    // effect when it is closed already.
    void close();

    // Sends `text` as one datagram to `ip`, from the local address `localIp` (where the
    // request arrived; empty: the host's choice); dropped once the endpoint has been closed.
    void reply(const QString& ip, const QString& text, const QString& localIp);

  private:
    EndpointFactory makeEndpoint_;
    std::function<void(const Datagram&)> handler_;
    NestedDispatch nested_;
    std::unique_ptr<DatagramEndpoint> endpoint_;
    bool open_ = false;
    // Endpoints replaced earlier. A handler of one may still be running further up the stack,
    // so they are kept until an open() that happens outside any dispatch.
    std::vector<std::unique_ptr<DatagramEndpoint>> retired_;
};

}  // namespace kestro

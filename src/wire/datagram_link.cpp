/*
 * Keeps one current endpoint and routes its datagrams through nested_ to the single handler. A
 * replaced endpoint moves to retired_ and stays alive there while a handler of it may still be
 * running.
 */
#include "wire/datagram_link.h"

#include "core/program.h"

namespace kestro {

DatagramLink::DatagramLink(EndpointFactory makeEndpoint)
    : makeEndpoint_(std::move(makeEndpoint)), nested_([this](const Datagram& datagram) {
          if (handler_)
              handler_(datagram);
      }) {}

void DatagramLink::setHandler(std::function<void(const Datagram&)> handler) {
    handler_ = std::move(handler);
}

DatagramEndpoint& DatagramLink::open() {
    close();
    // With no datagram being dispatched, no handler of an old endpoint is on the stack.
    if (nested_.depth() == 0)
        retired_.clear();
    if (endpoint_)
        retired_.push_back(std::move(endpoint_));
    endpoint_ = makeEndpoint_();
    // Every endpoint feeds the same nested_, so its depth also counts handlers started by
    // endpoints since replaced.
    endpoint_->setArrivalHandler([this](const Datagram& datagram) { nested_.arrive(datagram); });
    open_ = true;
    return *endpoint_;
}

void DatagramLink::close() {
    if (!isOpen())
        return;
    // Cleared first, so that a close() or reply() made during the calls below does nothing.
    open_ = false;
    endpoint_->close();
    endpoint_->setRemoteHost(QString());
    nested_.discardWaiting();
}

void DatagramLink::reply(const QString& ip, const QString& text, const QString& localIp) {
    if (isOpen())
        endpoint_->sendTo(ip, toWire(text), localIp);
}

}  // namespace kestro

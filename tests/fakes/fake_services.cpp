/*
 * Stands in for windows, datagram endpoints, network interfaces and HTTP event streams, keeping
 * what happened in public fields that a test reads. A FakeEndpoint has no network state of its
 * own: it works on a FakeNetwork, which also carries traffic the other way by posting datagrams to
 * the fake clock. Nothing posted arrives until the test lets that clock run.
 */
#include "fakes/fake_services.h"
#include "fakes/fake_http_service.h"

#include <QHostAddress>

namespace kestro::testing {

class FakeRegistration : public WindowRegistration {
  public:
    FakeRegistration(FakeWindowDirectory& dir, int id) : dir_(dir), id_(id) {}
    // Destroying the registration is what removes the window, so the directory has to outlive it.
    ~FakeRegistration() override { dir_.entries_.erase(id_); }

  private:
    FakeWindowDirectory& dir_;
    int id_;
};

std::unique_ptr<WindowRegistration> FakeWindowDirectory::registerWindow(
    const QString& title, std::function<void()> onCloseRequest) {
    const int id = next_++;
    entries_[id] = Entry{title, std::move(onCloseRequest)};
    return std::make_unique<FakeRegistration>(*this, id);
}

QString FakeWindowDirectory::findWindow(const QString& title) {
    lookups << title;
    // Ids rise with each registration and the map is ordered by id, so the oldest of several
    // windows with one title is found.
    for (const auto& [id, entry] : entries_) {
        if (entry.title == title)
            return QString::number(id);
    }
    return {};
}

bool FakeWindowDirectory::postClose(const QString& handle) {
    closePosts << handle;
    // Text that is not a number converts to 0, which matches no window because ids start at 1.
    auto it = entries_.find(handle.toInt());
    if (it == entries_.end())
        return false;
    // Copied because the callback may destroy its registration, which erases the entry while the
    // callback is still running.
    auto onClose = it->second.onClose;
    if (time) {
        time->post(0, onClose);
    } else {
        onClose();
    }
    return true;
}

QStringList FakeWindowDirectory::registeredTitles() const {
    QStringList titles;
    for (const auto& [id, entry] : entries_)
        titles << entry.title;
    return titles;
}

int FakeEndpoint::send(const QByteArray& data) {
    int error = SocketError::None;
    // The first send does the bind and is the only one to return its error. A closed endpoint
    // overrides that error, and the host is checked only when nothing failed before.
    if (!net_.bound) {
        net_.bound = true;
        error = net_.bindError;
    }
    if (net_.closed)
        error = SocketError::NotASocket;
    if (error == SocketError::None && QHostAddress(net_.remoteHost).isNull()) {
        error = SocketError::HostNotFound;
    }
    net_.sent.push_back({error == SocketError::None ? net_.remoteHost : QString(), data,
                         net_.time.nowMs(), QString()});
    return error;
}

int FakeEndpoint::sendTo(const QString& ip, const QByteArray& data, const QString& localIp) {
    // Unlike send, this leaves no record of an attempt on a closed endpoint.
    if (net_.closed)
        return SocketError::NotASocket;
    net_.sent.push_back({ip, data, net_.time.nowMs(), localIp});
    if (net_.peersAnswerPings && data == "ping")
        net_.deliver("ready", ip);
    if (net_.onSent)
        net_.onSent(net_.sent.back());
    return SocketError::None;
}

int FakeNetwork::interfaceOf(const QString& sender) {
    const bool loopback =
        sender.startsWith(QStringLiteral("127.")) || sender == QStringLiteral("::1");
    return loopback ? FakeNetworkInterfaces::kLoopback : FakeNetworkInterfaces::kLan;
}

void FakeNetwork::deliver(const QByteArray& data, const QString& sender, qint64 delayMs) {
    deliverVia(data, sender, QString(), interfaceOf(sender), delayMs);
}

void FakeNetwork::deliverVia(const QByteArray& data, const QString& sender, const QString& localIp,
                             int interfaceIndex, qint64 delayMs) {
    // The port is fixed when the datagram is queued, but bound, closed and the handler are checked
    // on arrival, so closing the endpoint in between drops it.
    time.post(delayMs, [this, data, sender, localIp, interfaceIndex, port = senderPort] {
        if (bound && !closed && handler)
            handler(Datagram{data, sender, localIp, interfaceIndex, port});
    });
}

FakeNetworkInterfaces::FakeNetworkInterfaces() {
    const auto v6 = [](const char* address, int length) {
        return Ipv6Network{QHostAddress(QLatin1StringView(address)).toIPv6Address(), length};
    };
    interfaces.push_back(
        {kLoopback, QStringLiteral("lo"), true, {{0x7F000000, 8}}, {v6("::1", 128)}});
    interfaces.push_back({kLan,
                          QStringLiteral("lan0"),
                          false,
                          {{0xC0A80000, 16}, {0x0A000000, 8}},
                          {v6("2001:db8:1::1", 64), v6("fe80::1", 64)}});
}

// The result points into interfaces, so it must not be kept across a refresh that replaces the
// list.
const InterfaceFacts* FakeNetworkInterfaces::find(int index) {
    ++lookups;
    for (const InterfaceFacts& facts : interfaces) {
        if (facts.index == index)
            return &facts;
    }
    return nullptr;
}

int FakeNetworkInterfaces::indexOfAddress(const QHostAddress& address) {
    ++lookups;
    return interfaceHoldingAddress(interfaces, address);
}

bool FakeNetworkInterfaces::refresh() {
    if (!refreshAllowed)
        return false;
    ++refreshes;
    // The new list is used once; a further refresh counts as a reading but changes nothing until a
    // test sets afterRefresh again.
    if (afterRefresh) {
        interfaces = *afterRefresh;
        afterRefresh.reset();
    }
    return true;
}

QStringList FakeNetwork::sentTexts() const {
    QStringList texts;
    for (const auto& s : sent)
        texts << QString::fromLatin1(s.data);
    return texts;
}

QStringList FakeNetwork::sentTo(const QString& ip) const {
    QStringList texts;
    for (const auto& s : sent) {
        if (s.to == ip)
            texts << QString::fromLatin1(s.data);
    }
    return texts;
}

}  // namespace kestro::testing

namespace kestro::testing {

QList<QByteArray> FakeHttpExchange::events() const {
    QList<QByteArray> events;
    // "event: state" followed by "data: 5" becomes "state 5". Further data lines are appended to
    // the same event, and data before the first event is ignored.
    for (const QByteArray& block : streamed.split('\n')) {
        if (block.startsWith("event: "))
            events << block.mid(7);
        else if (block.startsWith("data: ") && !events.isEmpty())
            events.last() += ' ' + block.mid(6);
    }
    return events;
}

}  // namespace kestro::testing

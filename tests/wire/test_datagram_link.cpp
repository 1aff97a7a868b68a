/*
 * Checks how a datagram link treats the endpoints it makes, using endpoints that write what
 * happens to them into a log. The rig gives the link a factory that adds a log entry and returns
 * an endpoint tied to it by index. Arriving data runs from the entry's stored handler through the
 * link to the rig, and replies run back into the entry. The log outlives the endpoints, so a test
 * can still ask whether one was closed or destroyed after it is gone.
 */
#include "fakes/test_main.h"
#include "wire/datagram_link.h"

#include <QObject>
#include <QTest>

#include <vector>

using namespace kestro;

namespace {

// What became of each endpoint the link made, by the order it was made in.
struct EndpointLog {
    struct Entry {
        bool closed = false;
        bool destroyed = false;
        QString remoteHost;
        QList<QByteArray> sent;
        std::function<void(const Datagram&)> arrival;
    };
    std::vector<Entry> endpoints;
};

class LoggedEndpoint : public DatagramEndpoint {
  public:
    LoggedEndpoint(EndpointLog& log, size_t index) : log_(log), index_(index) {}
    ~LoggedEndpoint() override { entry().destroyed = true; }
    void setRemoteHost(const QString& host) override { entry().remoteHost = host; }
    // Reads the log directly because entry() is not const.
    QString remoteHost() const override { return log_.endpoints[index_].remoteHost; }
    int send(const QByteArray& data) override { return sendTo(remoteHost(), data, QString()); }
    int sendTo(const QString& /*ip*/, const QByteArray& data, const QString& /*localIp*/) override {
        entry().sent << data;
        return SocketError::None;
    }
    int bindError() const override { return SocketError::None; }
    void close() override { entry().closed = true; }
    void setArrivalHandler(std::function<void(const Datagram&)> handler) override {
        entry().arrival = std::move(handler);
    }

  private:
    // Looked up by index on each call and not kept as a reference, which would dangle if the
    // vector ever moved its entries.
    EndpointLog::Entry& entry() { return log_.endpoints[index_]; }
    EndpointLog& log_;
    size_t index_;
};

Datagram from(const char* text) {
    return Datagram{QByteArray(text), QStringLiteral("192.168.0.7"), QString(), 0};
}

struct Rig {
    // Declared before the link and so destroyed after it: the destructor of an endpoint still
    // writes into its entry.
    EndpointLog log;
    QList<QByteArray> handled;
    std::function<void(const Datagram&)> onDatagram;
    DatagramLink link{[this] {
        log.endpoints.emplace_back();
        return std::make_unique<LoggedEndpoint>(log, log.endpoints.size() - 1);
    }};
    Rig() {
        // An arrival handler lives inside its entry and may open another endpoint while it runs.
        // If the vector had to grow then, the running handler would be moved away, so room for 8
        // is made first; the tests make 3 at most.
        log.endpoints.reserve(8);
        link.setHandler([this](const Datagram& datagram) {
            handled << datagram.data;
            if (onDatagram)
                onDatagram(datagram);
        });
    }
    // Calls the handler the link installed, so the endpoint must have been opened before.
    void arrive(size_t endpoint, const char* text) { log.endpoints[endpoint].arrival(from(text)); }
};

}  // namespace

class DatagramLinkTest : public QObject {
    Q_OBJECT
  private slots:
    void closedLinkNeitherDispatchesNorReplies();
    void endpointReplacedInItsOwnHandlerOutlivesIt();
};

void DatagramLinkTest::closedLinkNeitherDispatchesNorReplies() {
    Rig rig;
    QVERIFY(!rig.link.isOpen());
    rig.link.reply(QStringLiteral("192.168.0.7"), QStringLiteral("ready"), QString());
    QVERIFY(rig.log.endpoints.empty());  // a reply opens nothing

    rig.link.open().setRemoteHost(QStringLiteral("192.168.0.1"));
    rig.arrive(0, "ping");
    rig.link.reply(QStringLiteral("192.168.0.7"), QStringLiteral("ready"), QString());
    QCOMPARE(rig.handled, QList<QByteArray>{"ping"});
    QCOMPARE(rig.log.endpoints[0].sent, QList<QByteArray>{"ready"});

    rig.link.close();
    rig.link.close();  // twice changes nothing
    QVERIFY(!rig.link.isOpen());
    QVERIFY(rig.log.endpoints[0].closed);
    // Closing also clears the remote host that was set above.
    QCOMPARE(rig.log.endpoints[0].remoteHost, QString());
    rig.link.reply(QStringLiteral("192.168.0.7"), QStringLiteral("ready"), QString());
    // Still the one reply from before the close: a reply on a closed link is discarded.
    QCOMPARE(rig.log.endpoints[0].sent.size(), 1);
}

void DatagramLinkTest::endpointReplacedInItsOwnHandlerOutlivesIt() {
    // A handler may close the status window and load a fresh one, which opens a fresh endpoint,
    // while it still runs on behalf of the old endpoint's datagram.
    Rig rig;
    rig.link.open();
    bool oldAliveAfterReopen = false;
    rig.onDatagram = [&rig, &oldAliveAfterReopen](const Datagram&) {
        rig.onDatagram = nullptr;
        rig.link.close();
        rig.link.open();
        // Read while the handler is still running: the old endpoint may be closed by now but not
        // destroyed, since the call in progress came through it.
        oldAliveAfterReopen = !rig.log.endpoints[0].destroyed;
    };
    rig.arrive(0, "canclos");
    QVERIFY(oldAliveAfterReopen);
    QCOMPARE(rig.log.endpoints.size(), size_t{2});
    // The fresh endpoint has its handler although it was opened in the middle of a dispatch.
    rig.arrive(1, "ready");
    QCOMPARE(rig.handled, (QList<QByteArray>{"canclos", "ready"}));

    // Outside any dispatch the endpoints replaced earlier go; the one replaced now is closed.
    rig.link.open();
    // Opening without a close before it replaces the open endpoint. Endpoint 0, kept since the
    // dispatch, is now destroyed; 1 is closed, and 2 is the one in use.
    QVERIFY(rig.log.endpoints[0].destroyed);
    QVERIFY(rig.log.endpoints[1].closed);
    QVERIFY(!rig.log.endpoints[2].closed);
}

KESTRO_TEST_MAIN(DatagramLinkTest)
#include "test_datagram_link.moc"

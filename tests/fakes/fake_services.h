#pragma once

#include "core/runtime.h"
#include "fakes/fake_time_service.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kestro::testing {

class FakeMessageBox : public MessageBox {
  public:
    struct Shown {
        QString text;
        MessageIcon icon;
    };
    void show(const QString& text, MessageIcon icon) override {
        shown.push_back({text, icon});
        if (onShow)
            onShow();
    }
    std::vector<Shown> shown;
    std::function<void()> onShow;  // runs while the box is "open"
};

class FakeSettingsStore : public SettingsStore {
  public:
    QString read(const QString& application, const QString& section, const QString& key,
                 const QString& defaultText) override {
        ++reads;
        return values.value(application + '/' + section + '/' + key, defaultText);
    }
    void write(const QString& application, const QString& section, const QString& key,
               const QString& text) override {
        writes.push_back(application + '/' + section + '/' + key + '=' + text);
        values[application + '/' + section + '/' + key] = text;
    }
    QMap<QString, QString> values;  // "Kestro/Settings/AutoClose" -> text
    QStringList writes;
    int reads = 0;
};

// Windows of all "copies" in one test: registrations are kept in a shared table.
class FakeWindowDirectory : public WindowDirectory {
  public:
    std::unique_ptr<WindowRegistration> registerWindow(
        const QString& title, std::function<void()> onCloseRequest) override;
    QString findWindow(const QString& title) override;
    bool postClose(const QString& handle) override;

    QStringList registeredTitles() const;
    QStringList lookups;              // titles looked up
    QStringList closePosts;           // handles a close was posted to
    FakeTimeService* time = nullptr;  // when set, close requests are delivered as events

  private:
    struct Entry {
        QString title;
        std::function<void()> onClose;
    };
    std::map<int, Entry> entries_;
    int next_ = 1;
    friend class FakeRegistration;
};

class FakeSystemInfo : public SystemInfo {
  public:
    quint16 systemDefaultLangId() override { return langId; }
    QString commandLine() override { return args; }
    quint16 langId = 1033;
    QString args;
};

// What the test sees of the program's endpoint; it outlives the endpoint, which the status
// window owns and destroys when it unloads.
struct FakeNetwork {
    struct Sent {
        QString to;  // receiver address; empty for a send that failed
        QByteArray data;
        qint64 atMs = 0;  // fake time of the send
        QString from;     // the local address a reply named; empty: the host's choice
    };
    explicit FakeNetwork(FakeTimeService& clock) : time(clock) {}

    // The fake interface a datagram from `sender` arrives on: the loopback for 127.x.x.x and
    // ::1, else the LAN (FakeNetworkInterfaces).
    static int interfaceOf(const QString& sender);
    // Queues a datagram from `sender` to arrive `delayMs` from now (if the endpoint is open),
    // on the interface of interfaceOf(), at no particular local address.
    void deliver(const QByteArray& data, const QString& sender, qint64 delayMs = 0);
    // The same with the arrival's local address and interface index given.
    void deliverVia(const QByteArray& data, const QString& sender, const QString& localIp,
                    int interfaceIndex, qint64 delayMs = 0);
    QStringList sentTexts() const;
    QStringList sentTo(const QString& ip) const;

    FakeTimeService& time;
    std::vector<Sent> sent;
    QString remoteHost;
    bool bound = false;
    bool closed = false;
    int endpointsMade = 0;
    int bindError = SocketError::None;  // the bind's error, which the first send reports
    quint16 senderPort = 0;             // the port of the datagrams delivered from now on
    std::function<void(const Datagram&)> handler;
    // Runs after each datagram sent to a receiver, as a peer that answers at once would.
    std::function<void(const Sent&)> onSent;
    // Whether a "ping" sent to a receiver is answered with "ready" from it, as every client
    // answers its server's ping; off, the receiver stands for an address a sender forged.
    bool peersAnswerPings = true;
};

class FakeEndpoint : public DatagramEndpoint {
  public:
    explicit FakeEndpoint(FakeNetwork& net) : net_(net) { ++net_.endpointsMade; }
    ~FakeEndpoint() override { net_.handler = nullptr; }
    void setRemoteHost(const QString& host) override { net_.remoteHost = host; }
    QString remoteHost() const override { return net_.remoteHost; }
    int send(const QByteArray& data) override;
    int sendTo(const QString& ip, const QByteArray& data, const QString& localIp) override;
    int bindError() const override { return net_.bound ? net_.bindError : SocketError::None; }
    void close() override { net_.closed = true; }
    void setArrivalHandler(std::function<void(const Datagram&)> handler) override {
        net_.handler = std::move(handler);
    }

  private:
    FakeNetwork& net_;
};

// The host's interfaces as a test sets them; by default a loopback and one LAN whose networks
// hold every IPv4 sender address the tests use, and the on-link IPv6 prefixes 2001:db8:1::/64
// and fe80::/64. Records the questions.
class FakeNetworkInterfaces : public NetworkInterfaces {
  public:
    static constexpr int kLoopback = 1;
    static constexpr int kLan = 2;

    FakeNetworkInterfaces();

    const InterfaceFacts* find(int index) override;
    int indexOfAddress(const QHostAddress& address) override;
    bool refresh() override;

    std::vector<InterfaceFacts> interfaces;
    // What a refresh reads; without it a refresh reads `interfaces` again, unchanged.
    std::optional<std::vector<InterfaceFacts>> afterRefresh;
    bool refreshAllowed = true;  // false: every refresh is refused as too soon
    int lookups = 0;
    int refreshes = 0;  // readings, not refused attempts
};

}  // namespace kestro::testing

// The contract of connection_backend.h, checked for every backend by one table: each row is a
// fixture that builds the backend over the same phonebook, "Broken", "Home" and "Office",
// where Office carries traffic once it is up and Broken's dial fails.
#include "backends/nm_fixture.h"
#include "backends/pppd_backend.h"
#include "backends/sim_backend.h"
#include "fakes/fake_time_service.h"
#include "fakes/test_main.h"
#include "platform/real_time_service.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace kestro;
using namespace kestro::testing;

namespace {

const QList<QByteArray> kPhonebook{"Broken", "Home", "Office"};

// The canonical order of the states a dial moves through.
const QList<quint32> kStateOrder{ConnState::OpenPort,      ConnState::PortOpened,
                                 ConnState::ConnectDevice, ConnState::DeviceConnected,
                                 ConnState::Authenticate,  ConnState::Authenticated,
                                 ConnState::Connected};

class BackendFixture {
  public:
    virtual ~BackendFixture() = default;
    virtual ConnectionBackend& backend() = 0;
    // Lets the backend's time pass until `done` holds or `limitMs` have passed; returns done().
    virtual bool waitUntil(const std::function<bool()>& done, int limitMs) = 0;
    // Whether the backend knows why a dial failed (the simulation's dialer just never connects).
    virtual bool reportsDialFailures() const = 0;
    // Whether the row is usable here; otherwise why not.
    virtual QString unusable() const { return {}; }
};

class SimFixture : public BackendFixture {
  public:
    SimFixture() : backend_(time_, "Broken\tnone\nHome\nOffice\t\t100000\tppp0\n") {}
    ConnectionBackend& backend() override { return backend_; }
    bool waitUntil(const std::function<bool()>& done, int limitMs) override {
        for (int waited = 0; !done(); waited += kStepMs) {
            if (waited >= limitMs)
                return false;
            time_.advance(kStepMs);
        }
        return true;
    }
    bool reportsDialFailures() const override { return false; }

  private:
    static constexpr int kStepMs = 50;
    FakeTimeService time_;
    SimBackend backend_;
};

// The fake pppd of tests/doubles on a real event loop, a temporary peers directory (with the
// kinds of files a peers directory should not offer) and a temporary sysfs root.
// A backend that talks to another process: time passes on the real event loop, and the
// backend knows why a dial failed.
class RealLoopFixture : public BackendFixture {
  public:
    bool waitUntil(const std::function<bool()>& done, int limitMs) override {
        const QDeadlineTimer deadline(limitMs);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(10);
        }
        return true;
    }
    bool reportsDialFailures() const override { return true; }
};

class PppdFixture : public RealLoopFixture {
  public:
    PppdFixture() {
        const QString root = dir_.path();
        QDir().mkpath(root + QStringLiteral("/peers/subdir"));
        QDir().mkpath(root + QStringLiteral("/sys"));
        const auto peer = [&](const QString& name, const QByteArray& text) {
            QFile file(root + QStringLiteral("/peers/") + name);
            if (file.open(QIODevice::WriteOnly))
                file.write(text);
        };
        peer(QStringLiteral("Office"), "/dev/ttyUSB1\n# fake: rate 100000\n# fake: delay 20\n");
        peer(QStringLiteral("Home"), "# fake: delay 20\n# fake: interface ppp1\n");
        peer(QStringLiteral("Broken"), "# fake: connect-fail\n# fake: delay 20\n");
        for (const char* skipped : {".hidden", "Office~", "Office.dpkg-old", "Office.orig", "-x"})
            peer(QString::fromLatin1(skipped), "# fake: delay 20\n");
        QFile::link(root + QStringLiteral("/nowhere"), root + QStringLiteral("/peers/dangling"));

        // The fake reads its peers and sysfs root from the environment it inherits.
        qputenv("FAKE_PPPD_PEERS", (root + QStringLiteral("/peers")).toLocal8Bit());
        qputenv("FAKE_PPPD_SYSFS", (root + QStringLiteral("/sys")).toLocal8Bit());
        PppdBackend::Config config;
        config.peersDir = root + QStringLiteral("/peers");
        config.program = QStringLiteral(KESTRO_FAKE_PPPD);
        config.sysfsNet = root + QStringLiteral("/sys");
        backend_ = std::make_unique<PppdBackend>(time_, config);
    }
    ConnectionBackend& backend() override { return *backend_; }
    QString unusable() const override {
        return QFile::exists(QStringLiteral("/usr/bin/python3"))
                   ? QString()
                   : QStringLiteral("the fake pppd needs /usr/bin/python3");
    }

  private:
    QTemporaryDir dir_;
    RealTimeService time_;
    std::unique_ptr<PppdBackend> backend_;
};

// The NetworkManager double on a private bus with the same phonebook: Office and Home are
// dial-type profiles, Broken's device fails, and a LAN profile is up but not in the phonebook.
class NmFixture : public RealLoopFixture {
  public:
    NmFixture() {
        if (!NmDouble::available()) {
            unusable_ = QStringLiteral("python3-dbusmock or dbus-daemon is missing");
            return;
        }
        const QList<NmDoubleProfile> profiles{
            {QStringLiteral("LAN"), QStringLiteral("802-3-ethernet"), QStringLiteral("eth0"),
             QStringLiteral("normal up rate=5000")},
            {QStringLiteral("Broken"), QStringLiteral("pppoe"), QStringLiteral("ppp2"),
             QStringLiteral("fails reason=14")},
            {QStringLiteral("Home"), QStringLiteral("pppoe"), QStringLiteral("ppp1"),
             QStringLiteral("normal")},
            {QStringLiteral("Office"), QStringLiteral("pppoe"), QStringLiteral("ppp0"),
             QStringLiteral("normal rate=100000")},
        };
        if (!double_.start(profiles)) {
            unusable_ = double_.error();
            return;
        }
        backend_ = double_.makeBackend(time_);
        waitUntil([this] { return backend_->phonebookEntries().size() == 3; }, 10000);
    }
    ConnectionBackend& backend() override { return *backend_; }
    QString unusable() const override { return unusable_; }

  private:
    QString unusable_;
    NmDouble double_;
    RealTimeService time_;
    std::unique_ptr<NmBackend> backend_;
};

using FixtureFactory = std::function<std::unique_ptr<BackendFixture>()>;

// Generous limits: the real rows run child processes on a shared machine.
constexpr int kDialLimitMs = 20000;

std::optional<quint32> handleOf(ConnectionBackend& backend, const QByteArray& entry) {
    for (const auto& connection : backend.activeConnections()) {
        if (connection.entryName == entry)
            return connection.handle;
    }
    return std::nullopt;
}

}  // namespace

Q_DECLARE_METATYPE(FixtureFactory)

// The current row's fixture as `name`; the test is skipped when the row cannot run here.
#define KESTRO_FIXTURE_OR_SKIP(name)   \
    const auto name = fixture();       \
    if (!(name)->unusable().isEmpty()) \
        QSKIP(qPrintable((name)->unusable()));

class BackendContractTest : public QObject {
    Q_OBJECT

  private slots:
    void phonebook_data() { rows(); }
    void phonebook();
    void dialMovesThroughTheStatesInOrder_data() { rows(); }
    void dialMovesThroughTheStatesInOrder();
    void countersGrowWhileUp_data() { rows(); }
    void countersGrowWhileUp();
    void hangUpRemovesAtOnce_data() { rows(); }
    void hangUpRemovesAtOnce();
    void failedDial_data() { rows(); }
    void failedDial();
    void changesAreAnnounced_data() { rows(); }
    void changesAreAnnounced();
    void uplinkInterfacesAreThoseOfListedConnections_data() { rows(); }
    void uplinkInterfacesAreThoseOfListedConnections();

  private:
    static void rows();
    static std::unique_ptr<BackendFixture> fixture();
    // Dials Office and waits until it is up; returns its handle (0 on failure, reported).
    static quint32 bringUpOffice(BackendFixture& f);
};

void BackendContractTest::rows() {
    QTest::addColumn<FixtureFactory>("make");
    QTest::newRow("sim") << FixtureFactory([] { return std::make_unique<SimFixture>(); });
    QTest::newRow("pppd") << FixtureFactory([] { return std::make_unique<PppdFixture>(); });
    QTest::newRow("nm") << FixtureFactory([] { return std::make_unique<NmFixture>(); });
}

std::unique_ptr<BackendFixture> BackendContractTest::fixture() {
    QFETCH(FixtureFactory, make);
    return make();
}

quint32 BackendContractTest::bringUpOffice(BackendFixture& f) {
    ConnectionBackend& b = f.backend();
    b.dial("Office");
    quint32 handle = 0;
    const bool up = f.waitUntil(
        [&] {
            handle = handleOf(b, "Office").value_or(0);
            return handle != 0 && b.connectionState(handle) == ConnState::Connected;
        },
        kDialLimitMs);
    return up ? handle : 0;
}

void BackendContractTest::phonebook() {
    KESTRO_FIXTURE_OR_SKIP(f);
    QCOMPARE(f->backend().phonebookEntries(), kPhonebook);
    QCOMPARE(f->backend().phonebookEntries(), kPhonebook);
    QVERIFY(f->backend().activeConnections().isEmpty());
}

void BackendContractTest::dialMovesThroughTheStatesInOrder() {
    KESTRO_FIXTURE_OR_SKIP(f);
    ConnectionBackend& b = f->backend();
    b.dial("Nowhere");
    b.dial("office");
    b.dial("Office");
    QList<quint32> seen;
    quint32 handle = 0;
    const bool up = f->waitUntil(
        [&] {
            const auto connections = b.activeConnections();
            if (connections.isEmpty())
                return false;
            if (connections.size() != 1 || connections.first().entryName != "Office")
                return true;  // fails below
            handle = connections.first().handle;
            const auto state = b.connectionState(handle);
            if (state && (seen.isEmpty() || seen.last() != *state))
                seen << *state;
            return state == ConnState::Connected;
        },
        kDialLimitMs);
    QStringList seenText;
    for (const quint32 state : seen)
        seenText << QString::number(state);
    QVERIFY2(up, qPrintable(QStringLiteral("states seen: ") + seenText.join(u' ')));
    QCOMPARE(b.activeConnections().size(), 1);
    QCOMPARE(handle, 1u);
    // Every state seen is a step forward in the canonical order, ending at Connected.
    qsizetype at = -1;
    for (const quint32 state : seen) {
        const qsizetype index = kStateOrder.indexOf(state);
        QVERIFY2(index > at, qPrintable(QStringLiteral("state %1 out of order").arg(state)));
        at = index;
    }
    // Dialing what is up changes nothing.
    b.dial("Office");
    QVERIFY(!f->waitUntil([&] { return b.activeConnections().size() != 1; }, 300));
    QCOMPARE(b.connectionState(handle), ConnState::Connected);
    QCOMPARE(b.connectionState(handle + 1), std::nullopt);
    b.hangUp(handle);
}

void BackendContractTest::countersGrowWhileUp() {
    KESTRO_FIXTURE_OR_SKIP(f);
    ConnectionBackend& b = f->backend();
    const quint32 handle = bringUpOffice(*f);
    QVERIFY(handle != 0);
    const auto first = b.byteCounters(handle);
    QVERIFY(first.has_value());
    QVERIFY(f->waitUntil(
        [&] {
            const auto now = b.byteCounters(handle);
            return now && now->transmitted > first->transmitted && now->received > first->received;
        },
        kDialLimitMs));
    QCOMPARE(b.byteCounters(handle + 1), std::nullopt);
    b.hangUp(handle);
    QCOMPARE(b.byteCounters(handle), std::nullopt);
}

void BackendContractTest::hangUpRemovesAtOnce() {
    KESTRO_FIXTURE_OR_SKIP(f);
    ConnectionBackend& b = f->backend();
    const quint32 handle = bringUpOffice(*f);
    QVERIFY(handle != 0);
    b.hangUp(handle + 1);  // unknown: nothing happens
    QCOMPARE(b.activeConnections().size(), 1);
    b.hangUp(handle);
    QVERIFY(b.activeConnections().isEmpty());
    QCOMPARE(b.connectionState(handle), std::nullopt);
    // A hang-up is no failed dial, and a new dial gets a new handle.
    QVERIFY(!f->waitUntil([&] { return b.takeDialFailure("Office").has_value(); }, 500));
    const quint32 again = bringUpOffice(*f);
    QVERIFY(again > handle);
    b.hangUp(again);
}

void BackendContractTest::uplinkInterfacesAreThoseOfListedConnections() {
    KESTRO_FIXTURE_OR_SKIP(f);
    ConnectionBackend& b = f->backend();
    // The LAN of the nm row is up, but is no phonebook entry's: not an uplink.
    QCOMPARE(b.uplinkInterfaces(), QStringList{});
    const quint32 handle = bringUpOffice(*f);
    QVERIFY(handle != 0);
    QCOMPARE(b.uplinkInterfaces(), QStringList{QStringLiteral("ppp0")});
    b.hangUp(handle);
    QCOMPARE(b.uplinkInterfaces(), QStringList{});
}

void BackendContractTest::failedDial() {
    KESTRO_FIXTURE_OR_SKIP(f);
    ConnectionBackend& b = f->backend();
    b.dial("Broken");
    std::optional<QString> failure;
    bool reachedConnected = false;
    const bool settled = f->waitUntil(
        [&] {
            if (const auto handle = handleOf(b, "Broken"))
                reachedConnected |= b.connectionState(*handle) == ConnState::Connected;
            if (!failure)
                failure = b.takeDialFailure("Broken");
            return !handleOf(b, "Broken") && (failure || !f->reportsDialFailures());
        },
        kDialLimitMs);
    QVERIFY(settled);
    QVERIFY(!reachedConnected);
    QVERIFY(b.activeConnections().isEmpty());
    if (f->reportsDialFailures()) {
        QVERIFY(failure.has_value());
        QVERIFY2(!failure->isEmpty(), "the reason is empty");
    } else {
        QCOMPARE(failure, std::nullopt);
    }
    // Each failure is answered once; other entries have none.
    QCOMPARE(b.takeDialFailure("Broken"), std::nullopt);
    QCOMPARE(b.takeDialFailure("Office"), std::nullopt);
}

void BackendContractTest::changesAreAnnounced() {
    KESTRO_FIXTURE_OR_SKIP(f);
    ConnectionBackend& b = f->backend();
    // What a listener reads when it is told, and nothing else: the wait below looks only at
    // these, so the states must each have been announced, not merely be readable.
    QList<quint32> announced;
    std::optional<QString> failure;
    bool insideACall = false;
    int announcedInsideACall = 0;
    b.setChangeListener([&] {
        announcedInsideACall += insideACall ? 1 : 0;
        if (!failure)
            failure = b.takeDialFailure("Broken");
        const auto handle = handleOf(b, "Office");
        const auto state = handle ? b.connectionState(*handle) : std::nullopt;
        if (state && (announced.isEmpty() || announced.last() != *state))
            announced << *state;
    });
    insideACall = true;
    b.dial("Office");
    b.dial("Broken");
    insideACall = false;
    const bool told = f->waitUntil(
        [&] {
            return !announced.isEmpty() && announced.last() == ConnState::Connected &&
                   (failure || !f->reportsDialFailures());
        },
        kDialLimitMs);
    QStringList announcedText;
    for (const quint32 state : announced)
        announcedText << QString::number(state);
    QVERIFY2(told, qPrintable(QStringLiteral("announced: ") + announcedText.join(u' ')));
    qsizetype at = -1;
    for (const quint32 state : announced) {
        const qsizetype index = kStateOrder.indexOf(state);
        QVERIFY2(index > at, qPrintable(QStringLiteral("state %1 out of order").arg(state)));
        at = index;
    }
    insideACall = true;
    b.hangUp(handleOf(b, "Office").value_or(0));
    insideACall = false;
    QCOMPARE(announcedInsideACall, 0);
    b.setChangeListener({});
}

KESTRO_TEST_MAIN(BackendContractTest)
#include "test_backend_contract.moc"

/*
 * Checks that an address comes out in one text form whether it was read from a typed literal, a
 * QHostAddress or a raw socket address, because other code compares these texts as strings. Table
 * rows give an input and the expected text, with empty text for a refusal. The last two tests
 * leave text behind and check prefix matching and the search for the interface that owns an
 * address, on made-up interface data.
 */
#include "fakes/test_main.h"
#include "platform/address_text.h"
#include "platform/network_interfaces.h"

#include <QObject>
#include <QTest>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace kestro;

// The one text form of addresses that the endpoints write, the record stores and the
// admission, the dial limits and the tokens compare, and the literals users write.
class AddressTextTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test pairs each slot with the one of the same name ending in _data and runs it once per
    // row.
    void readsLiterals_data();
    void readsLiterals();
    void writesOneForm_data();
    void writesOneForm();
    void readsSocketAddresses();
    void containsByPrefix();
    void findsTheInterfaceHoldingAnAddress();
};

void AddressTextTest::readsLiterals_data() {
    QTest::addColumn<QString>("literal");
    QTest::addColumn<QString>("text");  // addressText() of what was read; empty: no address
    QTest::newRow("IPv4") << "192.0.2.5"
                          << "192.0.2.5";
    // The classic inet_aton reading takes a leading zero as octal and fills up short forms, so
    // that 127.1 means 127.0.0.1. Both are refused here, so a literal has one meaning.
    QTest::newRow("IPv4, leading zero") << "192.0.2.05"
                                        << "";
    QTest::newRow("IPv4, three groups") << "127.1"
                                        << "";
    QTest::newRow("IPv4, group over 255") << "192.0.2.256"
                                          << "";
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "::1";
    QTest::newRow("IPv6 in brackets") << "[fd00::1]"
                                      << "fd00::1";
    QTest::newRow("IPv6 long, upper case") << "FD00:0000:0:0::0001"
                                           << "fd00::1";
    // Two runs of zeros compete: groups 3 and 4, and groups 6 to 8. The longer one becomes "::",
    // the shorter is written out.
    QTest::newRow("IPv6 longest run of zeros compressed") << "2001:db8:0:0:1:0:0:0"
                                                          << "2001:db8:0:0:1::";
    QTest::newRow("IPv4-mapped is IPv4") << "::ffff:192.0.2.5"
                                         << "192.0.2.5";
    // All bits are zero, yet it must not turn into the IPv4 address 0.0.0.0.
    QTest::newRow("unspecified stays IPv6") << "::"
                                            << "::";
    QTest::newRow("link-local with a zone by name") << "fe80::1%lo"
                                                    << "fe80::1%lo";
    // The doubled percent sign leaves one literal "%" before the argument: with index 1 the
    // literal is "fe80::1%1". The number must come back as the interface name, or one sender would
    // have two texts.
    QTest::newRow("link-local with a zone by number")
        << QStringLiteral("fe80::1%%1").arg(if_nametoindex("lo")) << "fe80::1%lo";
    QTest::newRow("a zone that is no name") << "fe80::1%eth 0"
                                            << "";
    QTest::newRow("an empty zone") << "fe80::1%"
                                   << "";
    QTest::newRow("one bracket") << "[fd00::1"
                                 << "";
    QTest::newRow("IPv4 in brackets") << "[192.0.2.5]"
                                      << "192.0.2.5";
    QTest::newRow("a name") << "gateway.lan"
                            << "";
    // Each letter is a hexadecimal digit, but without a colon it is still a host name.
    QTest::newRow("a name of hexadecimal letters") << "cafe"
                                                   << "";
    QTest::newRow("too many groups") << "1:2:3:4:5:6:7:8:9"
                                     << "";
    QTest::newRow("empty") << ""
                           << "";
}

void AddressTextTest::readsLiterals() {
    QFETCH(QString, literal);
    QFETCH(QString, text);
    const std::optional<QHostAddress> address = parseAddressLiteral(literal);
    // A refused literal becomes an empty string here, which is what the rows with empty text
    // expect.
    QCOMPARE(address ? addressText(*address) : QString(), text);
}

void AddressTextTest::writesOneForm_data() {
    QTest::addColumn<QHostAddress>("address");
    QTest::addColumn<QString>("text");
    QTest::newRow("IPv4") << QHostAddress(QStringLiteral("10.0.0.1")) << "10.0.0.1";
    QTest::newRow("IPv4-mapped, as a socket reports it")
        << QHostAddress(QStringLiteral("::ffff:10.0.0.1")) << "10.0.0.1";
    // The index is far above what a host hands out, so no name can be found for it and the number
    // is kept.
    QTest::newRow("zone of an interface that is gone stays a number")
        << QHostAddress(QStringLiteral("fe80::1%4000000")) << "fe80::1%4000000";
    QTest::newRow("null") << QHostAddress() << "";
}

void AddressTextTest::writesOneForm() {
    QFETCH(QHostAddress, address);
    QFETCH(QString, text);
    QCOMPARE(addressText(address), text);
}

void AddressTextTest::readsSocketAddresses() {
    sockaddr_in6 linkLocal{};
    linkLocal.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "fe80::1", &linkLocal.sin6_addr);
    // The kernel keeps the zone beside the address bytes, so it has to be set separately from
    // inet_pton.
    linkLocal.sin6_scope_id = if_nametoindex("lo");
    // The scope is what tells one link-local sender from another: it must survive.
    QCOMPARE(socketAddressText(reinterpret_cast<const sockaddr*>(&linkLocal)),
             QStringLiteral("fe80::1%lo"));
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:192.0.2.5", &mapped.sin6_addr);
    QCOMPARE(socketAddressText(reinterpret_cast<const sockaddr*>(&mapped)),
             QStringLiteral("192.0.2.5"));
    // A family other than IPv4 and IPv6 gives empty text; only the family field is filled in.
    sockaddr unix{};
    unix.sa_family = AF_UNIX;
    QCOMPARE(socketAddressText(&unix), QString());
}

void AddressTextTest::containsByPrefix() {
    const auto v6 = [](const char* text) {
        return QHostAddress(QLatin1StringView(text)).toIPv6Address();
    };
    // With 64 bits compared, the fourth group decides: 2 is inside and 3 outside, whatever follows
    // it.
    const Ipv6Network slash64{v6("2001:db8:1:2::"), 64};
    QVERIFY(slash64.contains(v6("2001:db8:1:2:ffff::1")));
    QVERIFY(!slash64.contains(v6("2001:db8:1:3::1")));
    // Relies on the list's order: the unique local network first, the link-local one last. The
    // pairs below sit on the edges: fdff is the last first group under fc00::/7 and fe00 the next
    // one.
    const Ipv6Network uniqueLocal = localOnlyIpv6Networks().front();
    QVERIFY(uniqueLocal.contains(v6("fc00::1")));
    QVERIFY(uniqueLocal.contains(v6("fdff:ffff::1")));
    QVERIFY(!uniqueLocal.contains(v6("fe00::1")));
    const Ipv6Network linkLocal = localOnlyIpv6Networks().back();
    // Under fe80::/10 the last first group is febf, and fec0 differs in the tenth bit.
    QVERIFY(linkLocal.contains(v6("febf::1")));
    QVERIFY(!linkLocal.contains(v6("fec0::1")));
    // A prefix length of 0 compares no bits, so any address matches.
    QVERIFY((Ipv6Network{v6("::"), 0}.contains(v6("2001:db8::1"))));
}

void AddressTextTest::findsTheInterfaceHoldingAnAddress() {
    const auto v6 = [](const char* address, int length) {
        return Ipv6Network{QHostAddress(QLatin1StringView(address)).toIPv6Address(), length};
    };
    const std::vector<InterfaceFacts> interfaces{
        {1, QStringLiteral("lo"), true, {{0x7F000001, 8}}, {v6("::1", 128)}},
        {2, QStringLiteral("lan0"), false, {{0x0A000001, 24}}, {v6("fd00:1::1", 64)}}};
    const auto holder = [&interfaces](const char* text) {
        return interfaceHoldingAddress(interfaces, QHostAddress(QLatin1StringView(text)));
    };
    QCOMPARE(holder("10.0.0.1"), 2);
    QCOMPARE(holder("::ffff:10.0.0.1"), 2);
    QCOMPARE(holder("127.0.0.9"), 1);
    QCOMPARE(holder("::1"), 1);
    QCOMPARE(holder("fd00:1::1"), 2);
    QCOMPARE(holder("fd00:1::2"), 0);  // on the prefix, but not the interface's own
    // Index 7 is not in the list, so the zone is taken without a lookup.
    QCOMPARE(holder("fe80::1%7"), 7);  // the zone names the interface
    QCOMPARE(holder("10.0.0.2"), 0);
}

KESTRO_TEST_MAIN(AddressTextTest)
#include "test_address_text.moc"

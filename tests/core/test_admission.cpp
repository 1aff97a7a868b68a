/*
 * Checks who is let in, given a policy, an optional address prefix and the facts of arrival, and
 * checks the text parsers that stand beside this decision. Four tables each feed a slot that makes
 * one call per row and compares the answer. The admission table builds its policies directly
 * instead of parsing them, so a parsing error can't disturb it. The interface descriptions are
 * shared constants passed by pointer, so they have to outlive the rows. No row depends on another.
 */
#include "core/admission.h"
#include "fakes/test_main.h"

#include <QHostAddress>
#include <QObject>
#include <QTest>

using namespace kestro;

namespace {

// Host bits stay in the address: v6("2001:db8:1::1", 64) keeps its final 1, as an interface's own
// address does. Rows that admit 2001:db8:1::77 against it pass only if matching compares the first
// 64 bits and no more.
Ipv6Network v6(const char* address, int length) {
    return Ipv6Network{QHostAddress(QLatin1StringView(address)).toIPv6Address(), length};
}

// The interfaces of a gateway: loopback, a LAN with two IPv4 address ranges and an IPv6
// prefix, and the uplink.
const InterfaceFacts kLoopback{1, QStringLiteral("lo"), true, {{0x7F000001, 8}}, {v6("::1", 128)}};
const InterfaceFacts kLan{
    2,
    QStringLiteral("eth0"),
    false,
    {{0x0AC80101, 24} /* 10.200.1.1/24 */, {0xAC1F0001, 30} /* 172.31.0.1/30 */},
    {v6("2001:db8:1::1", 64), v6("fe80::1", 64)}};
const InterfaceFacts kUplink{
    3, QStringLiteral("ppp0"), false, {{0xCB007101, 32}}, {v6("2001:db8:99::1", 64)}};

AllowPolicy listed(std::vector<Ipv4Network> networks, std::vector<Ipv6Network> networks6 = {}) {
    return AllowPolicy{AllowPolicy::Kind::Listed, std::move(networks), std::move(networks6)};
}

}  // namespace

// Qt's meta-type system has to know a type before it can be a table column. The declarations stand
// at global scope and ahead of the first addColumn that uses them; the pointer is a type of its
// own and needs its own line.
Q_DECLARE_METATYPE(AllowPolicy)
Q_DECLARE_METATYPE(Admission)
Q_DECLARE_METATYPE(const InterfaceFacts*)

class AdmissionTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test pairs the slots by name: decides_data fills the table, then decides runs once per
    // row. Renaming one without the other parts them.
    void decides_data();
    void decides();
    void readsAllowPolicy_data();
    void readsAllowPolicy();
    void tellsAddressPrefixes_data();
    void tellsAddressPrefixes();
    void parsesIpv4_data();
    void parsesIpv4();
};

// The columns are the inputs of decideAdmission, then its answer. A streamed value must have
// exactly its column's type; Qt Test checks that when the row is built, not at compile time.
void AdmissionTest::decides_data() {
    QTest::addColumn<AllowPolicy>("policy");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<const InterfaceFacts*>("interface");
    QTest::addColumn<bool>("onUplink");
    QTest::addColumn<Admission>("expected");

    const AllowPolicy attached;
    const AllowPolicy anyone{AllowPolicy::Kind::Anyone, {}, {}};
    const QString none;
    using A = Admission;
    QTest::newRow("loopback") << attached << none << "127.0.0.9" << &kLoopback << false
                              << A::Admitted;
    QTest::newRow("a LAN address of this host, over loopback")
        << attached << none << "10.200.1.1" << &kLoopback << false << A::Admitted;
    QTest::newRow("attached network")
        << attached << none << "10.200.1.77" << &kLan << false << A::Admitted;
    QTest::newRow("second attached network")
        << attached << none << "172.31.0.2" << &kLan << false << A::Admitted;
    QTest::newRow("just outside the second network")
        << attached << none << "172.31.0.4" << &kLan << false << A::NotAttached;
    QTest::newRow("other network")
        << attached << none << "10.200.2.5" << &kLan << false << A::NotAttached;
    // Without an interface there are no networks to compare with, although the address would fit
    // the LAN. The cast gives the cell its column's type; a bare nullptr has a different one.
    QTest::newRow("unknown interface")
        << attached << none << "10.200.1.77" << static_cast<const InterfaceFacts*>(nullptr) << false
        << A::NotAttached;
    QTest::newRow("IPv6 on-link prefix")
        << attached << none << "2001:db8:1::77" << &kLan << false << A::Admitted;
    QTest::newRow("IPv6 link-local, its zone written")
        << attached << none << "fe80::9%eth0" << &kLan << false << A::Admitted;
    // This sender matches neither IPv6 prefix of the LAN. It passes because unique local
    // addresses, fc00::/7, count as attached there even when a router lies in between.
    QTest::newRow("IPv6 unique local, routed on the LAN")
        << attached << none << "fd12:3456::5" << &kLan << false << A::Admitted;
    // fc00::/7 ends at fdff, so fe00 is the first group past it, and it is still short of
    // link-local fe80::/10. A mask one bit too short would let it in.
    QTest::newRow("IPv6 just beyond unique local (fe00::/8)")
        << attached << none << "fe00::5" << &kLan << false << A::NotAttached;
    QTest::newRow("IPv6 global, another prefix")
        << attached << none << "2001:db8:2::5" << &kLan << false << A::NotAttached;
    QTest::newRow("IPv6 the uplink's prefix, arriving on the LAN")
        << attached << none << "2001:db8:99::5" << &kLan << false << A::NotAttached;
    QTest::newRow("IPv6 link-local from the uplink")
        << attached << none << "fe80::9%ppp0" << &kUplink << true << A::FromUplink;
    QTest::newRow("IPv6 loopback")
        << attached << none << "::1" << &kLoopback << false << A::Admitted;
    QTest::newRow("IPv4-mapped sender judged as IPv4")
        << attached << none << "::ffff:10.200.1.77" << &kLan << false << A::Admitted;
    QTest::newRow("IPv4-mapped sender off the LAN")
        << attached << none << "::ffff:10.200.2.5" << &kLan << false << A::NotAttached;
    // The address fits the LAN, but a source address can be made up. Under this policy the place
    // of arrival outweighs it.
    QTest::newRow("uplink, sender posing as the LAN")
        << attached << none << "10.200.1.77" << &kUplink << true << A::FromUplink;
    QTest::newRow("uplink's own network")
        << attached << none << "203.0.113.1" << &kUplink << true << A::FromUplink;
    QTest::newRow("list admits a routed network")
        << listed({{0x0AC80000, 16}}) << none << "10.200.2.5" << &kLan << false << A::Admitted;
    QTest::newRow("list replaces the attached networks")
        << listed({{0x0AC80200, 24}}) << none << "10.200.1.77" << &kLan << false << A::NotListed;
    QTest::newRow("list, second item") << listed({{0x0A010000, 16}, {0x0A020300, 24}}) << none
                                       << "10.2.3.200" << &kLan << false << A::Admitted;
    QTest::newRow("list, loopback")
        << listed({{0x0A010000, 16}}) << none << "127.0.0.1" << &kLoopback << false << A::Admitted;
    QTest::newRow("list, from the uplink")
        << listed({{0x0AC80000, 16}}) << none << "10.200.1.77" << &kUplink << true << A::FromUplink;
    // Length 0 compares no bits at all. It is an edge case for mask code, because shifting a
    // 32-bit value by 32 is undefined in C++.
    QTest::newRow("list 0.0.0.0/0 is every IPv4 sender")
        << listed({{0, 0}}) << none << "198.51.100.1" << &kLan << false << A::Admitted;
    QTest::newRow("list 0.0.0.0/0 is no IPv6 sender")
        << listed({{0, 0}}) << none << "2001:db8:1::77" << &kLan << false << A::NotListed;
    QTest::newRow("list, IPv6 network") << listed({}, {v6("2001:db8:2::", 48)}) << none
                                        << "2001:db8:2:ff::5" << &kLan << false << A::Admitted;
    QTest::newRow("list, IPv6 outside the network")
        << listed({}, {v6("2001:db8:2::", 48)}) << none << "2001:db8:3::5" << &kLan << false
        << A::NotListed;
    QTest::newRow("list replaces link-local and unique local")
        << listed({}, {v6("2001:db8:2::", 48)}) << none << "fd00::5" << &kLan << false
        << A::NotListed;
    QTest::newRow("list, IPv4-mapped sender against the IPv4 networks")
        << listed({{0x0AC80000, 16}}) << none << "::ffff:10.200.9.9" << &kLan << false
        << A::Admitted;
    QTest::newRow("any, other network")
        << anyone << none << "198.51.100.1" << &kLan << false << A::Admitted;
    QTest::newRow("any, from the uplink")
        << anyone << none << "198.51.100.1" << &kUplink << true << A::Admitted;
    QTest::newRow("any, unknown interface")
        << anyone << none << "198.51.100.1" << static_cast<const InterfaceFacts*>(nullptr) << false
        << A::Admitted;
    QTest::newRow("prefix on top of the attached network")
        << attached << "10.200.1.7"
        << "10.200.1.77" << &kLan << false << A::Admitted;
    QTest::newRow("prefix refuses an attached sender")
        << attached << "10.200.1.7"
        << "10.200.1.8" << &kLan << false << A::OutsidePrefix;
    QTest::newRow("prefix refuses loopback")
        << attached << "10.200."
        << "127.0.0.1" << &kLoopback << false << A::OutsidePrefix;
    QTest::newRow("prefix does not lift the policy")
        << attached << "10.200."
        << "10.200.2.5" << &kLan << false << A::NotAttached;
    QTest::newRow("prefix with any") << anyone << "10.200."
                                     << "10.201.0.1" << &kLan << false << A::OutsidePrefix;
    // The prefix is compared as text and implies no group boundary. To mean one /24 it needs its
    // closing dot: "10.200.1." would refuse 10.200.10.3.
    QTest::newRow("prefix by characters: 10.200.1 admits 10.200.10.x")
        << listed({{0x0AC80000, 16}}) << "10.200.1"
        << "10.200.10.3" << &kLan << false << A::Admitted;
    QTest::newRow("IPv6 prefix, compressed form")
        << attached << "2001:db8:1:"
        << "2001:db8:1::77" << &kLan << false << A::Admitted;
    QTest::newRow("IPv6 prefix by characters: fd00:1 admits fd00:12::")
        << attached << "fd00:1"
        << "fd00:12::5" << &kLan << false << A::Admitted;
    QTest::newRow("IPv6 prefix refuses another prefix")
        << attached << "fd00:1:"
        << "fd00:2::5" << &kLan << false << A::OutsidePrefix;
    QTest::newRow("IPv4 prefix admits an IPv4-mapped sender as written")
        << attached << "10.200.1."
        << "10.200.1.77" << &kLan << false << A::Admitted;
}

void AdmissionTest::decides() {
    QFETCH(AllowPolicy, policy);
    QFETCH(QString, prefix);
    QFETCH(QString, sender);
    QFETCH(const InterfaceFacts*, interface);
    QFETCH(bool, onUplink);
    QFETCH(Admission, expected);
    QCOMPARE(decideAdmission(policy, prefix, ArrivalFacts{sender, interface, onUplink}), expected);
}

void AdmissionTest::readsAllowPolicy_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("usable");
    // The kind travels as int, so the nested enum needs no meta-type declaration. In refused rows
    // the 0 and the empty text are fillers, because readsAllowPolicy returns before comparing
    // them.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("networks");  // address/length, host bits as given

    using K = AllowPolicy::Kind;
    QTest::newRow("unset") << "" << true << int(K::AttachedNetworks) << "";
    QTest::newRow("blank") << "  " << true << int(K::AttachedNetworks) << "";
    QTest::newRow("any") << "any" << true << int(K::Anyone) << "";
    QTest::newRow("one") << "10.1.0.0/16" << true << int(K::Listed) << "10.1.0.0/16";
    QTest::newRow("two with spaces")
        << " 10.1.0.0/16 , 10.2.3.0/24" << true << int(K::Listed) << "10.1.0.0/16,10.2.3.0/24";
    QTest::newRow("host bits set") << "10.1.2.3/16" << true << int(K::Listed) << "10.1.2.3/16";
    QTest::newRow("a host") << "10.1.2.3/32" << true << int(K::Listed) << "10.1.2.3/32";
    QTest::newRow("everything") << "0.0.0.0/0" << true << int(K::Listed) << "0.0.0.0/0";
    QTest::newRow("ANY") << "ANY" << false << 0 << "";
    QTest::newRow("no length") << "10.1.0.0" << false << 0 << "";
    QTest::newRow("empty length") << "10.1.0.0/" << false << 0 << "";
    QTest::newRow("length 33") << "10.1.0.0/33" << false << 0 << "";
    // QString::toInt would take +8 as 8, so a length has to be checked for plain digits as well.
    QTest::newRow("signed length") << "10.1.0.0/+8" << false << 0 << "";
    QTest::newRow("three groups") << "10.1.0/16" << false << 0 << "";
    QTest::newRow("group over 255") << "10.256.0.0/16" << false << 0 << "";
    // One bad item spoils the whole text. The two good networks around the gap do not yield a
    // shorter list.
    QTest::newRow("empty item") << "10.1.0.0/16,,10.2.0.0/16" << false << 0 << "";
    QTest::newRow("trailing comma") << "10.1.0.0/16," << false << 0 << "";
    QTest::newRow("any in a list") << "any,10.1.0.0/16" << false << 0 << "";
    QTest::newRow("IPv6") << "fd00:1::/64" << true << int(K::Listed) << "fd00:1::/64";
    QTest::newRow("both families")
        << "10.1.0.0/16, [2001:DB8::]/32" << true << int(K::Listed) << "10.1.0.0/16,2001:db8::/32";
    QTest::newRow("IPv6, every address") << "::/0" << true << int(K::Listed) << "::/0";
    QTest::newRow("IPv6 length 129") << "fd00::/129" << false << 0 << "";
    QTest::newRow("IPv6 with a zone") << "fe80::%eth0/64" << false << 0 << "";
    QTest::newRow("IPv6 as IPv4-mapped") << "::ffff:10.0.0.0/104" << false << 0 << "";
    QTest::newRow("IPv6 without length") << "fd00::" << false << 0 << "";
    QTest::newRow("a name") << "lan" << false << 0 << "";
}

void AdmissionTest::readsAllowPolicy() {
    QFETCH(QString, text);
    QFETCH(bool, usable);
    QFETCH(int, kind);
    QFETCH(QString, networks);
    const std::optional<AllowPolicy> policy = AllowPolicy::parse(text);
    QCOMPARE(policy.has_value(), usable);
    // A refused text ends the check here, since reading an empty optional is undefined.
    if (!policy)
        return;
    QCOMPARE(int(policy->kind), kind);
    QStringList read;
    for (const Ipv4Network& network : policy->networks) {
        read << QStringLiteral("%1.%2.%3.%4/%5")
                    .arg(network.address >> 24)
                    .arg((network.address >> 16) & 0xFF)
                    .arg((network.address >> 8) & 0xFF)
                    .arg(network.address & 0xFF)
                    .arg(network.prefixLength);
    }
    // IPv4 networks are written first and IPv6 after them, so the expected text follows that order
    // too. QHostAddress prints lower case without brackets, which turns [2001:DB8::]/32 into
    // 2001:db8::/32.
    for (const Ipv6Network& network : policy->networks6)
        read << QHostAddress(network.address).toString() + u'/' +
                    QString::number(network.prefixLength);
    QCOMPARE(read.join(QLatin1Char(',')), networks);
}

// A prefix is valid when some sender's written address could begin with it. A group may therefore
// be cut short, as in "10.1" or "fd00:1", but text that no address starts with is refused, because
// it would shut everyone out.
void AdmissionTest::tellsAddressPrefixes_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("valid");
    QTest::newRow("whole address") << "192.0.2.1" << true;
    QTest::newRow("three groups and a dot") << "192.0.2." << true;
    QTest::newRow("two groups") << "10.1" << true;
    QTest::newRow("one digit") << "1" << true;
    QTest::newRow("one group and a dot") << "10." << true;
    QTest::newRow("zero group") << "10.0.0." << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("a letter") << "x" << false;
    QTest::newRow("a space") << " " << false;
    QTest::newRow("a dot") << "." << false;
    QTest::newRow("leading dot") << ".10" << false;
    QTest::newRow("two dots") << "10..1" << false;
    QTest::newRow("digit then letters") << "1x" << false;
    QTest::newRow("group over 255") << "10.256." << false;
    QTest::newRow("four digits") << "1000" << false;
    // Addresses are written without leading zeros, so "10.01" could match no sender.
    QTest::newRow("leading zero") << "10.01" << false;
    QTest::newRow("dot after four groups") << "10.1.2.3." << false;
    QTest::newRow("five groups") << "10.1.2.3.4" << false;
    QTest::newRow("CIDR") << "10.1.0.0/16" << false;
    QTest::newRow("IPv6 network") << "2001:db8::" << true;
    QTest::newRow("IPv6, ends after a colon") << "fd00:1:" << true;
    QTest::newRow("IPv6, group cut short") << "fd00:1" << true;
    QTest::newRow("IPv6 link-local") << "fe80::" << true;
    QTest::newRow("IPv6 whole address") << "2001:db8:0:1:2:3:4:5" << true;
    QTest::newRow("IPv6 loopback") << "::1" << true;
    QTest::newRow("IPv6 upper case (as written by no sender)") << "FD00:" << false;
    QTest::newRow("IPv6 group of five") << "fd000:" << false;
    QTest::newRow("IPv6 two double colons") << "fd00::1::" << false;
    QTest::newRow("IPv6 three colons") << ":::" << false;
    QTest::newRow("IPv6 lone leading colon") << ":fd00" << false;
    QTest::newRow("IPv6 nine groups") << "1:2:3:4:5:6:7:8:9" << false;
    QTest::newRow("IPv6 with a zone") << "fe80::%eth0" << false;
}

void AdmissionTest::tellsAddressPrefixes() {
    QFETCH(QString, prefix);
    QFETCH(bool, valid);
    QCOMPARE(isAddressPrefix(prefix), valid);
}

void AdmissionTest::parsesIpv4_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("address");  // -1: not an address
    QTest::newRow("plain") << "10.200.1.77" << qint64{0x0AC8014D};
    QTest::newRow("zeros") << "0.0.0.0" << qint64{0};
    QTest::newRow("top") << "255.255.255.255" << qint64{0xFFFFFFFF};
    QTest::newRow("three groups") << "10.200.1" << qint64{-1};
    QTest::newRow("trailing dot") << "10.200.1.77." << qint64{-1};
    QTest::newRow("over 255") << "10.200.1.256" << qint64{-1};
    QTest::newRow("leading zero") << "10.200.01.7" << qint64{-1};
    QTest::newRow("IPv6") << "::1" << qint64{-1};
    QTest::newRow("empty") << "" << qint64{-1};
}

void AdmissionTest::parsesIpv4() {
    QFETCH(QString, text);
    QFETCH(qint64, address);
    const std::optional<quint32> parsed = parseIpv4(text);
    QCOMPARE(parsed ? qint64{*parsed} : qint64{-1}, address);
}

KESTRO_TEST_MAIN(AdmissionTest)
#include "test_admission.moc"

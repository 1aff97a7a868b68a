/*
 * Drives the ip command and setns so that a test can build its own network and open sockets inside
 * it. Commands go through runIp, one child process each, and failures come back as false, with the
 * text in an optional string. A test makes the skip check first, then adds namespaces through a
 * TestNamespaces object, which has to outlive the work done in them because its destructor deletes
 * them.
 */
#include "e2e/netns.h"

#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace e2e {

QString ipProgram() {
    return QStandardPaths::findExecutable(QStringLiteral("ip"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                           QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

bool runIp(const QStringList& arguments, QString* why) {
    QProcess ip;
    ip.start(ipProgram(), arguments);
    // A program that could not be started also fails the wait, so a missing ip ends here like a
    // failing one. The exit code means something only after a normal exit, hence the order of the
    // tests.
    if (!ip.waitForFinished(10000) || ip.exitStatus() != QProcess::NormalExit ||
        ip.exitCode() != 0) {
        if (why) {
            *why = QStringLiteral("ip ") + arguments.join(u' ') + QStringLiteral(": ") +
                   QString::fromLocal8Bit(ip.readAllStandardError()).trimmed();
        }
        return false;
    }
    return true;
}

void skipUnlessNamespacesCanBeMade() {
    if (::geteuid() != 0) {
        std::printf("SKIP: not root: network namespaces and veth pairs need root\n");
        std::exit(77);
    }
    if (ipProgram().isEmpty()) {
        std::printf("SKIP: ip (iproute2) is missing\n");
        std::exit(77);
    }
}

TestNamespaces::~TestNamespaces() {
    for (const QString& name : created_)
        runIp({QStringLiteral("netns"), QStringLiteral("delete"), name});
}

bool TestNamespaces::add(const QString& name, QString* why) {
    if (!runIp({QStringLiteral("netns"), QStringLiteral("add"), name}, why))
        return false;
    // Recorded only after success: a name that ip refused, for instance because it already exists,
    // is not deleted by the destructor.
    created_ << name;
    return true;
}

bool TestNamespaces::run(const QList<QStringList>& steps, QString* why) {
    for (const QStringList& step : steps) {
        if (!runIp(step, why))
            return false;
    }
    return true;
}

bool inNetworkNamespace(const QString& nsPath, const std::function<void()>& make) {
    // The way back is opened before the switch, and without it the namespace is not entered at
    // all.
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(nsPath.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    const bool entered = home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
    if (entered) {
        make();
        // The rest of the test (harness, loopback peers) lives in the machine's namespace.
        if (::setns(home, CLONE_NEWNET) != 0)
            qFatal("cannot return to the test's own network namespace");
    }
    if (home >= 0)
        ::close(home);
    if (there >= 0)
        ::close(there);
    return entered;
}

}  // namespace e2e

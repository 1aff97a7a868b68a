// Network namespaces and veth pairs that a test makes for itself, so that it can give servers and
// peers addresses of every kind (link-local, unique local, other networks) without touching the
// machine's own interfaces, routes or resolver: everything is made inside the namespaces and
// goes with them. Needs root and iproute2.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace e2e {

// The ip program of iproute2; empty when it is missing.
QString ipProgram();

// Runs `ip ARGUMENTS`; false with the command and its error output in `why` when it fails.
bool runIp(const QStringList& arguments, QString* why = nullptr);

// Exits the test with 77 (counted as skipped by ctest) and one line when namespaces cannot be
// made here: not root, or no iproute2.
void skipUnlessNamespacesCanBeMade();

// Named network namespaces of one test ("ip netns add"), deleted when this goes, whatever
// happened in between.
class TestNamespaces {
  public:
    TestNamespaces() = default;
    ~TestNamespaces();
    TestNamespaces(const TestNamespaces&) = delete;
    TestNamespaces& operator=(const TestNamespaces&) = delete;

    // Adds a namespace; false with the reason when it cannot be made.
    bool add(const QString& name, QString* why);
    // Runs each `ip` command in turn; false with the failing one in `why`.
    static bool run(const QList<QStringList>& steps, QString* why);

    static QString path(const QString& name) { return QStringLiteral("/run/netns/") + name; }

  private:
    QStringList created_;
};

// Runs `make` with the calling thread in the network namespace at `nsPath`, then returns to the
// test's own: a socket that `make` opens lives in that namespace, so everything it sends goes
// through the test's interfaces. False, without running `make`, when the namespace cannot be
// entered.
bool inNetworkNamespace(const QString& nsPath, const std::function<void()>& make);

}  // namespace e2e

#include "wire/admission_gate.h"

#include "core/program.h"
#include "platform/console_text.h"

namespace kestro {

AdmissionGate::AdmissionGate(Program& program, const AllowPolicy& allow, const QString& ipFilter)
    : program_(program),
      allow_(allow),
      ipFilter_(ipFilter),
      reports_(program.rt.time, [this] { report(); }) {}

bool AdmissionGate::admits(const Datagram& datagram) {
    const AllowPolicy& policy = allow_;
    const bool byInterface = policy.kind != AllowPolicy::Kind::Anyone;
    Runtime& rt = program_.rt;
    const auto decide = [&](const InterfaceFacts* facts) {
        ArrivalFacts arrival{datagram.senderIp, facts, false};
        // The backend is asked only when its answer can matter.
        if (byInterface && facts != nullptr && !facts->loopback)
            arrival.onUplink = rt.backend.uplinkInterfaces().contains(facts->name);
        return decideAdmission(policy, ipFilter_, arrival);
    };
    // "any" looks only at the prefix: no lookup of the interface on the path of an answer.
    const InterfaceFacts* facts =
        byInterface ? rt.interfaces.find(datagram.interfaceIndex) : nullptr;
    Admission decision = decide(facts);
    // An interface that is new, or has an address that is new, is read again (at most once
    // a second, however many datagrams it drops meanwhile).
    if (decision == Admission::NotAttached && rt.interfaces.refresh()) {
        facts = rt.interfaces.find(datagram.interfaceIndex);
        decision = decide(facts);
    }
    if (decision == Admission::Admitted)
        return true;
    if (!byInterface)
        facts = rt.interfaces.find(datagram.interfaceIndex);  // for the report only
    // An interface that has gone is named by its index.
    countDrop(datagram, facts != nullptr
                            ? facts->name
                            : QLatin1Char('#') + QString::number(datagram.interfaceIndex));
    return false;
}

void AdmissionGate::countDrop(const Datagram& datagram, const QString& interfaceName) {
    ++droppedTotal_;
    ++droppedSinceReport_;
    lastSender_ = datagram.senderIp;
    lastInterface_ = interfaceName;
    reports_.count();
}

void AdmissionGate::report() {
    const QString line = QStringLiteral("kestro: ") +
                         program_.msg.notAdmittedReport.arg(QString::number(droppedSinceReport_),
                                                            escapeControls(lastSender_),
                                                            escapeControls(lastInterface_));
    droppedSinceReport_ = 0;
    if (onReport)
        onReport(line);
}

}  // namespace kestro

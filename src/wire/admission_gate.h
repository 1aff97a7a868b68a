#pragma once

#include "core/admission.h"
#include "core/throttled_report.h"
#include "platform/datagram_endpoint.h"
#include "platform/time_service.h"

#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace kestro {

struct Program;

// The server's door: decides for each datagram whether the server acts on it
// (decideAdmission, with the arrival interface's networks and the backend's uplinks), and
// counts what it drops. The count is reported at most once a minute, one line naming the
// number dropped since the previous line and the last sender and interface; the first drop
// after a quiet minute is reported at once. `allow` and `ipFilter` are read at each datagram
// and must outlive the gate.
class AdmissionGate {
  public:
    AdmissionGate(Program& program, const AllowPolicy& allow, const QString& ipFilter);

    bool admits(const Datagram& datagram);

    quint64 dropped() const { return droppedTotal_; }  // since the start

    // Receives each report line, without the line end; control characters are escaped.
    std::function<void(const QString&)> onReport;

  private:
    void countDrop(const Datagram& datagram, const QString& interfaceName);
    void report();

    Program& program_;
    const AllowPolicy& allow_;
    const QString& ipFilter_;
    quint64 droppedTotal_ = 0;
    quint64 droppedSinceReport_ = 0;
    QString lastSender_;
    QString lastInterface_;
    ThrottledReport reports_;
};

}  // namespace kestro

#pragma once

#include "platform/launcher.h"
#include "platform/ras_backend.h"

#include <QByteArray>

#include <optional>

namespace kestro {

// Launches command lines on this host. The two dialer command lines,
//   rasphone -t "NAME"   and   rundll32 rnaui.dll,RnaDial "NAME",
// dial NAME through the connection manager instead of starting a program; NAME is everything
// between the opening quote and the closing quote, which must be the last character. Every
// other command line is split into program and arguments and started detached, without a
// shell. The window style is not applied: started programs choose their own windows.
class ProcessLauncher : public Launcher {
  public:
    explicit ProcessLauncher(RasBackend& backend) : backend_(backend) {}

    void launch(const QString& commandLine, WindowStyle style) override;

    // The entry name (Latin-1) of a dialer command line; nullopt for any other command line.
    static std::optional<QByteArray> dialerEntry(const QString& commandLine);

  private:
    RasBackend& backend_;
};

}  // namespace kestro

#pragma once

#include "backends/connection_backend.h"
#include "ras/launcher.h"

#include <QByteArray>

#include <optional>

namespace kestro {

// The launcher of the server: it knows only the two dialer command lines,
//   rasphone -t "NAME"   and   rundll32 rnaui.dll,RnaDial "NAME",
// and dials NAME through the connection backend instead of starting a program. NAME is
// everything between the opening quote and the closing quote, which must be the last
// character. Every other command line is refused: nothing is started, since the only command
// lines the program composes are these two and NAME comes from the network. The window style
// has no meaning for a backend.
class DialerLauncher : public Launcher {
  public:
    explicit DialerLauncher(ConnectionBackend& backend) : backend_(backend) {}

    void launch(const QString& commandLine, WindowStyle style) override;

    // The entry name (Latin-1) of a dialer command line; nullopt for any other command line.
    static std::optional<QByteArray> dialerEntry(const QString& commandLine);

  private:
    ConnectionBackend& backend_;
};

}  // namespace kestro

/*
 * Runs a command line in one of two ways: launch first asks dialerEntry for an entry name and
 * hands it to the backend, and only without one splits the line and starts a detached program.
 */
#include "platform/process_launcher.h"

#include <QProcess>
#include <QStringList>

namespace kestro {

std::optional<QByteArray> ProcessLauncher::dialerEntry(const QString& commandLine) {
    for (const QLatin1StringView dialer :
         {QLatin1StringView("rasphone -t "), QLatin1StringView("rundll32 rnaui.dll,RnaDial ")}) {
        if (!commandLine.startsWith(dialer))
            continue;
        const qsizetype open = dialer.size();
        // The opening quote, then the name, then the closing quote as the last character.
        if (commandLine.size() < open + 2 || commandLine.at(open) != u'"' ||
            commandLine.back() != u'"') {
            return std::nullopt;
        }
        // For rasphone -t "Home", open is 12 and the size 18, so mid(13, 4) gives Home; a bare ""
        // gives an empty name, which still counts as an entry.
        return commandLine.mid(open + 1, commandLine.size() - open - 2).toLatin1();
    }
    return std::nullopt;
}

void ProcessLauncher::launch(const QString& commandLine, WindowStyle /*style*/) {
    if (const auto entry = dialerEntry(commandLine)) {
        backend_.dial(*entry);
        return;
    }
    QStringList arguments = QProcess::splitCommand(commandLine);
    if (arguments.isEmpty())
        return;
    const QString program = arguments.takeFirst();
    QProcess::startDetached(program, arguments);
}

}  // namespace kestro

/*
 * Turns a dialer command line back into the entry name it carries and dials that name through the
 * backend, without starting a process.
 */
#include "ras/dialer_launcher.h"

#include <QtDebug>

namespace kestro {

std::optional<QByteArray> DialerLauncher::dialerEntry(const QString& commandLine) {
    for (const QLatin1StringView dialer :
         {QLatin1StringView("rasphone -t "), QLatin1StringView("rundll32 rnaui.dll,RnaDial ")}) {
        if (!commandLine.startsWith(dialer))
            continue;
        // For rasphone -t "Home", `open` is 12 and the length 18, so 4 characters from 13 on are
        // taken. Requiring two characters keeps a lone quote from counting as both quotes; quotes
        // inside the name stay part of it.
        const qsizetype open = dialer.size();
        // The opening quote, then the name, then the closing quote as the last character.
        if (commandLine.size() < open + 2 || commandLine.at(open) != u'"' ||
            commandLine.back() != u'"') {
            return std::nullopt;
        }
        return commandLine.mid(open + 1, commandLine.size() - open - 2).toLatin1();
    }
    return std::nullopt;
}

void DialerLauncher::launch(const QString& commandLine, WindowStyle /*style*/) {
    if (const auto entry = dialerEntry(commandLine)) {
        backend_.dial(*entry);
        return;
    }
    qWarning("kestro: refused to launch a command line that is not a dialer's");
}

}  // namespace kestro

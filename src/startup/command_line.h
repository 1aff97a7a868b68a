#pragma once

#include "core/catalogue.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kestro {

// The next parameter after the 1-based `position`, up to the next `separator`, without the
// spaces around it. Moves `position` to that separator, or to 0 when there is none, so that a
// further call starts again from the first character.
QString getNextToken(qint32& position, const QString& text, const QString& separator);

// Characters `start` to `end` inclusive (1-based); empty when end - start + 1 is less than 1.
QString getBetween(const QString& text, qint32 start, qint32 end);

// `text` without the spaces (only spaces) at both ends.
QString trimSpaces(const QString& text);

// Whether `text` has the form of a host name: labels of ASCII letters, digits and hyphens (1 to
// 63 characters, no hyphen at either end) joined by dots, 253 characters at most and one dot
// allowed at the end; its last label not digits only, so that no dotted number reads as a name.
bool isHostName(QStringView text);

// What a command line asks for. The mode comes from the words of the command line only; the
// entry is whatever text the connect word names, and never chooses a mode.
struct Request {
    enum class Mode { Connect, Disconnect, Server, Close, Watch };
    enum class Problem { None, MissingParam, TooManyParams };

    Problem problem = Problem::None;
    QString first, second, third;  // parameters as read; empty when not read
    QString host;                  // server address or host name, or the server's sender prefix
    QString entry;                 // the entry a connect request names; empty when none is named
    bool secondGiven = false;      // a second "/" followed the first parameter, maybe empty

    Mode mode() const { return mode_; }
    // A server's address prefix parameter as given: the parameter that is not the "server"
    // word, which may be empty ("/server /"); nullopt when there is none.
    std::optional<QString> serverPrefix() const;

  private:
    friend Request parseCommandLine(const QString& commandLine);
    Mode mode_ = Mode::Connect;
};

// Reads the parameters and decides the mode. The words choose it: close over server over
// watch over disconnect over connect; a connect, disconnect or watch word needs an address, and
// so does a connect named by its address alone. Of two addresses the first one counts.
Request parseCommandLine(const QString& commandLine);

// The program's version, as the build states it ("0.1").
QString programVersion();

// What the program prints when its whole command line is the one word --help (the usage) or
// --version ("kestro <version>"); nullopt for every other command line, which keeps its meaning.
std::optional<QString> informationText(const QStringList& arguments, const Catalogue& msg);

}  // namespace kestro

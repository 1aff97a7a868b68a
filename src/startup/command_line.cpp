#include "startup/command_line.h"

namespace kestro {

QString trimSpaces(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == ' ')
        ++begin;
    while (end > begin && text[end - 1] == ' ')
        --end;
    return text.mid(begin, end - begin);
}

QString getNextToken(qint32& position, const QString& text, const QString& separator) {
    // The search starts at character position + 1, which is index `position`.
    const qsizetype found = position < text.size() ? text.indexOf(separator, position) : -1;
    QString part;
    if (found < 0) {
        part = text.mid(position);
        position = 0;
    } else {
        part = text.mid(position, found - position);
        position = static_cast<qint32>(found + 1);
    }
    return trimSpaces(part);
}

QString getBetween(const QString& text, qint32 start, qint32 end) {
    const qint64 count = static_cast<qint64>(end) - start + 1;
    if (count < 1 || start < 1)
        return {};
    return text.mid(start - 1, count);
}

namespace {

bool beginsWithDigit(const QString& parameter) {
    return !parameter.isEmpty() && parameter[0] >= '0' && parameter[0] <= '9';
}

// The entry of "connect:" + entry. With the quotes the user meant, the name lies between them;
// a shell that already stripped them leaves the name whole after the word.
QString connectEntry(const QString& parameter) {
    QString afterWord = parameter.mid(8);
    const bool quoted =
        afterWord.size() >= 2 && afterWord.front() == '"' && afterWord.back() == '"';
    if (quoted)
        return getBetween(parameter, 10, static_cast<qint32>(parameter.size()) - 1);
    return afterWord;
}

}  // namespace

std::optional<QString> Request::serverPrefix() const {
    if (!first.startsWith(QStringLiteral("server")))
        return first;
    if (secondGiven)
        return second;
    return std::nullopt;
}

Request parseCommandLine(const QString& commandLine) {
    Request r;
    qint32 position = 1;
    const QString separator = QStringLiteral("/");
    r.first = getNextToken(position, commandLine, separator);
    r.secondGiven = position != 0;
    if (!r.first.isEmpty())
        r.second = getNextToken(position, commandLine, separator);
    if (!r.second.isEmpty())
        r.third = getNextToken(position, commandLine, separator);

    if (r.first.isEmpty()) {
        r.problem = Request::Problem::MissingParam;
        return r;
    }
    if (!r.third.isEmpty()) {
        r.problem = Request::Problem::TooManyParams;
        return r;
    }

    if (beginsWithDigit(r.first)) {
        r.host = r.first;
    } else if (beginsWithDigit(r.second)) {
        r.host = r.second;
    }

    // A connect, disconnect or watch word needs an address at once, even when a later word
    // would choose another mode.
    auto needHost = [&r] {
        if (r.host.isEmpty())
            r.problem = Request::Problem::MissingParam;
        return r.problem == Request::Problem::None;
    };
    const QString connectWord = QStringLiteral("connect:");
    for (const QString* parameter : {&r.first, &r.second}) {
        if (parameter->startsWith(connectWord)) {
            r.entry = connectEntry(*parameter);
            if (!needHost())
                return r;
        }
    }
    const auto either = [&r](const QString& word) {
        return r.first.startsWith(word) || r.second.startsWith(word);
    };
    bool disconnect = false;
    bool watch = false;
    if (either(QStringLiteral("disconnect"))) {
        disconnect = true;
        if (!needHost())
            return r;
    }
    if (either(QStringLiteral("watch"))) {
        watch = true;
        if (!needHost())
            return r;
    }
    if (either(QStringLiteral("close")))
        r.mode_ = Request::Mode::Close;
    else if (either(QStringLiteral("server")))
        r.mode_ = Request::Mode::Server;
    else if (watch)
        r.mode_ = Request::Mode::Watch;
    else if (disconnect)
        r.mode_ = Request::Mode::Disconnect;
    return r;
}

QString programVersion() {
    return QStringLiteral(KESTRO_VERSION);
}

std::optional<QString> informationText(const QStringList& arguments, const Catalogue& msg) {
    if (arguments == QStringList{QStringLiteral("--help")})
        return msg.helpText;
    if (arguments == QStringList{QStringLiteral("--version")})
        return QStringLiteral("kestro ") + programVersion();
    return std::nullopt;
}

}  // namespace kestro

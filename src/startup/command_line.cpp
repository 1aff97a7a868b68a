#include "startup/command_line.h"

#include "platform/address_text.h"

#include <algorithm>
#include <array>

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

const QString kConnectWord = QStringLiteral("connect:");
// The words besides the connect word, matched by their beginning, in exact case.
const std::array<QString, 4> kWords{QStringLiteral("disconnect"), QStringLiteral("watch"),
                                    QStringLiteral("close"), QStringLiteral("server")};

bool beginsWithDigit(const QString& parameter) {
    return !parameter.isEmpty() && parameter[0] >= '0' && parameter[0] <= '9';
}

bool isHexDigit(QChar c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// IPv6 text that is no literal: a prefix such as "fd00:1:" for a server's sender filter, or a
// literal mistyped. Hex digits, colons, dots and brackets with at least one colon, up to a zone.
bool looksLikeIpv6(const QString& parameter) {
    const QStringView address = QStringView(parameter).left(parameter.indexOf(u'%'));
    return address.contains(u':') && std::all_of(address.begin(), address.end(), [](QChar c) {
               return isHexDigit(c) || c == ':' || c == '.' || c == '[' || c == ']';
           });
}

// What one parameter is. The server's address is an address literal, text that begins with a
// digit (an IPv4 address or prefix, as ever), other IPv6 text, or a host name. A parameter that
// begins with a word is that word (so "servers" and "closeall" stay words), unless it is a host
// name with a dot after the word: "server1.lan" names a server, "server1" is the server word.
// No address literal begins with a word: each word holds a letter that is no hex digit.
enum class Kind { Other, ConnectWord, Word, Address };

Kind kindOf(const QString& parameter) {
    if (parameter.startsWith(kConnectWord))
        return Kind::ConnectWord;
    if (beginsWithDigit(parameter) || parseAddressLiteral(parameter))
        return Kind::Address;
    for (const QString& word : kWords) {
        if (parameter.startsWith(word)) {
            const bool nameBeyondWord =
                parameter.indexOf(u'.', word.size()) >= 0 && isHostName(parameter);
            return nameBeyondWord ? Kind::Address : Kind::Word;
        }
    }
    if (looksLikeIpv6(parameter) || isHostName(parameter))
        return Kind::Address;
    return Kind::Other;
}

// The first of the two parameters that is an address; empty when neither is.
QString firstAddress(const QString& first, const QString& second) {
    if (kindOf(first) == Kind::Address)
        return first;
    if (kindOf(second) == Kind::Address)
        return second;
    return {};
}

bool isWord(const QString& parameter, const QString& word) {
    return parameter.startsWith(word) && kindOf(parameter) == Kind::Word;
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

bool isHostName(QStringView text) {
    if (text.endsWith(u'.'))
        text.chop(1);
    constexpr qsizetype kMaxName = 253;
    constexpr qsizetype kMaxLabel = 63;
    if (text.isEmpty() || text.size() > kMaxName)
        return false;
    bool lastLabelAllDigits = false;
    for (const QStringView label : text.tokenize(u'.')) {
        if (label.isEmpty() || label.size() > kMaxLabel || label.front() == '-' ||
            label.back() == '-')
            return false;
        lastLabelAllDigits = true;
        for (const QChar c : label) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-')
                return false;
            lastLabelAllDigits = lastLabelAllDigits && digit;
        }
    }
    return !lastLabelAllDigits;
}

std::optional<QString> Request::serverPrefix() const {
    if (!isWord(first, QStringLiteral("server")))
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

    r.host = firstAddress(r.first, r.second);

    // A connect, disconnect or watch word needs an address at once, even when a later word
    // would choose another mode.
    auto needHost = [&r] {
        if (r.host.isEmpty())
            r.problem = Request::Problem::MissingParam;
        return r.problem == Request::Problem::None;
    };
    for (const QString* parameter : {&r.first, &r.second}) {
        if (kindOf(*parameter) == Kind::ConnectWord) {
            r.entry = connectEntry(*parameter);
            if (!needHost())
                return r;
        }
    }
    const auto either = [&r](const QString& word) {
        return isWord(r.first, word) || isWord(r.second, word);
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
    else
        needHost();  // a connect without its word names its server alone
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

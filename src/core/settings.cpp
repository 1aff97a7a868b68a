/*
 * Turns setting texts into checked values, with nullopt as the one sign of refusal, so a caller
 * can tell a bad text from any value. The list readers split first and put each item through a
 * single-item check; one bad item refuses the whole list instead of being dropped. Nothing is kept
 * between calls, so the readers can run in any order.
 */
#include "core/settings.h"

#include "platform/address_text.h"

#include <algorithm>

namespace kestro {

namespace {

constexpr qsizetype kLongestName = 64;

bool isControl(QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

bool isNameCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '_' || u == '-';
}

}  // namespace

std::optional<quint16> readPortNumber(const QString& text) {
    // Five digits at most keep toUInt() from overflowing; "65536" gets past this and fails the
    // range check, while "00080" is read as 80.
    if (text.isEmpty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    const uint value = text.toUInt();
    if (value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<quint16>(value);
}

std::optional<QHostAddress> readAddress(const QString& text) {
    return parseAddressLiteral(text);
}

std::optional<std::vector<QHostAddress>> readAddressList(const QString& text) {
    std::vector<QHostAddress> addresses;
    QStringList seen;
    for (const QString& item : text.split(QLatin1Char(','))) {
        const std::optional<QHostAddress> address = readAddress(item.trimmed());
        // Duplicates are looked for in the text made from the parsed address, so blanks around an
        // item cannot hide a repeat.
        if (!address || addresses.size() >= kMostBindAddresses ||
            seen.contains(addressText(*address)))
            return std::nullopt;
        seen << addressText(*address);
        addresses.push_back(*address);
    }
    return addresses;
}

std::optional<QString> readPath(const QString& text) {
    if (text.isEmpty() || std::any_of(text.begin(), text.end(), isControl) ||
        text.toLocal8Bit().size() > kLongestSettingPath)
        return std::nullopt;
    return text;
}

std::optional<QStringList> readPathPair(const QString& text) {
    // An empty text gives one empty part, not an empty list.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() > 2)
        return std::nullopt;
    for (const QString& part : parts) {
        if (!part.isEmpty() && !readPath(part))
            return std::nullopt;
    }
    return parts;
}

std::optional<QStringList> readNameList(const QString& text) {
    QStringList names;
    for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = item.trimmed();
        // SkipEmptyParts drops only items without any character; one of blanks alone becomes empty
        // here, after trimming.
        if (name.isEmpty())
            continue;
        if (name.size() > kLongestName || !std::all_of(name.begin(), name.end(), isNameCharacter))
            return std::nullopt;
        names << name;
    }
    if (names.isEmpty())
        return std::nullopt;
    return names;
}

std::optional<QString> readChoice(const QString& text, const QStringList& choices) {
    if (!choices.contains(text))
        return std::nullopt;
    return text;
}

}  // namespace kestro

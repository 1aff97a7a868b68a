#include "platform/real_system_info.h"

#include <QHash>

namespace kestro {

namespace {

constexpr quint16 kInvariantLanguage = 127;
constexpr quint16 kEnglishUnitedStates = 1033;

struct LocaleId {
    const char* name;  // language_TERRITORY, or a language alone for its main territory
    quint16 id;
};

constexpr LocaleId kLocaleIds[] = {
    {"de_DE", 1031}, {"de", 1031},    {"hsb_DE", 1070}, {"hsb", 1070},    {"de_CH", 2055},
    {"de_AT", 3079}, {"de_LU", 4103}, {"de_LI", 5127},  {"dsb_DE", 2094}, {"en_US", 1033},
    {"en", 1033},    {"en_GB", 2057}, {"en_AU", 3081},  {"en_CA", 4105},  {"en_NZ", 5129},
    {"en_IE", 6153}, {"en_ZA", 7177}, {"en_IN", 16393}, {"fr_FR", 1036},  {"fr", 1036},
    {"fr_BE", 2060}, {"fr_CA", 3084}, {"fr_CH", 4108},  {"it_IT", 1040},  {"it", 1040},
    {"it_CH", 2064}, {"es_ES", 3082}, {"es", 3082},     {"es_MX", 2058},  {"nl_NL", 1043},
    {"nl", 1043},    {"nl_BE", 2067}, {"pl_PL", 1045},  {"pl", 1045},     {"pt_BR", 1046},
    {"pt_PT", 2070}, {"pt", 2070},    {"ru_RU", 1049},  {"ru", 1049},     {"sv_SE", 1053},
    {"sv", 1053},    {"da_DK", 1030}, {"da", 1030},     {"nb_NO", 1044},  {"fi_FI", 1035},
    {"fi", 1035},    {"cs_CZ", 1029}, {"cs", 1029},     {"tr_TR", 1055},  {"ja_JP", 1041},
    {"ja", 1041},    {"zh_CN", 2052}, {"ko_KR", 1042},  {"lb_LU", 4110},
};

}  // namespace

quint16 languageIdForLocale(const QString& localeName) {
    QString name = localeName;
    // Drop the code set and the modifier: "de_AT.UTF-8@euro" -> "de_AT".
    name = name.section('@', 0, 0).section('.', 0, 0);
    if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX")) {
        return kEnglishUnitedStates;
    }
    static const QHash<QString, quint16> ids = [] {
        QHash<QString, quint16> table;
        for (const LocaleId& entry : kLocaleIds)
            table.insert(QString::fromLatin1(entry.name), entry.id);
        return table;
    }();
    if (auto it = ids.constFind(name); it != ids.cend())
        return *it;
    // A territory the table lacks: the language's main identifier, if it has one.
    if (auto it = ids.constFind(name.section('_', 0, 0)); it != ids.cend()) {
        // German of an unlisted territory is not one of the German interface's identifiers.
        return name.startsWith(QLatin1String("de_")) ? kInvariantLanguage : *it;
    }
    return kInvariantLanguage;
}

QString messagesLocaleFromEnvironment() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        QString value = qEnvironmentVariable(variable);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

quint16 RealSystemInfo::systemDefaultLangId() {
    return languageIdForLocale(messagesLocaleFromEnvironment());
}

QString RealSystemInfo::commandLine() {
    // Leading blanks (spaces and tabs) are not part of the text: `kestro "" /close` reads
    // "/close". Blanks elsewhere stay; the parameters trim their own.
    const QString text = arguments_.join(' ');
    qsizetype begin = 0;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    return text.mid(begin);
}

}  // namespace kestro

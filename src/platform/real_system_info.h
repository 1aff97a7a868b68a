#pragma once

#include "platform/system_info.h"

#include <QStringList>

namespace kestro {

// Maps a POSIX locale name ("de_AT.UTF-8@euro", "hsb_DE", "C") to a Windows language
// identifier. Unknown languages map to the invariant identifier 127, which is not German.
quint16 languageIdForLocale(const QString& localeName);

// The locale that decides the language of messages: LC_ALL, else LC_MESSAGES, else LANG.
QString messagesLocaleFromEnvironment();

class RealSystemInfo : public SystemInfo {
  public:
    explicit RealSystemInfo(QStringList arguments) : arguments_(std::move(arguments)) {}
    quint16 systemDefaultLangId() override;
    QString commandLine() override;

  private:
    QStringList arguments_;  // without the program name
};

}  // namespace kestro

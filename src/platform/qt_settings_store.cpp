/*
 * Reads and writes texts through a QSettings object opened anew for each call, so no state is held
 * between calls.
 */
#include "platform/qt_settings_store.h"

#include <QSettings>

namespace kestro {

QString QtSettingsStore::read(const QString& application, const QString& section,
                              const QString& key, const QString& defaultText) {
    QSettings settings(QStringLiteral("Kestro"), application);
    // Section Main and key Port read Main/Port; a stored empty text wins over defaultText.
    return settings.value(section + '/' + key, defaultText).toString();
}

void QtSettingsStore::write(const QString& application, const QString& section, const QString& key,
                            const QString& text) {
    QSettings settings(QStringLiteral("Kestro"), application);
    settings.setValue(section + '/' + key, text);
    settings.sync();
}

}  // namespace kestro

/*
 * Opens a short-lived QSettings for each call, so no settings object is kept between calls; a key
 * that is absent reads as defaultText.
 */
#include "platform/real_settings_store.h"

#include <QSettings>

namespace kestro {

QString RealSettingsStore::read(const QString& application, const QString& section,
                                const QString& key, const QString& defaultText) {
    QSettings settings(QStringLiteral("Kestro"), application);
    return settings.value(section + '/' + key, defaultText).toString();
}

void RealSettingsStore::write(const QString& application, const QString& section,
                              const QString& key, const QString& text) {
    QSettings settings(QStringLiteral("Kestro"), application);
    settings.setValue(section + '/' + key, text);
    // Writes the change to the file before returning instead of leaving it pending.
    settings.sync();
}

}  // namespace kestro

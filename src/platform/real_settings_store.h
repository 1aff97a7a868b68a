#pragma once

#include "platform/settings_store.h"

namespace kestro {

// QSettings of organisation "Kestro": $XDG_CONFIG_HOME/Kestro/<application>.conf, one group
// per section.
class RealSettingsStore : public SettingsStore {
  public:
    QString read(const QString& application, const QString& section, const QString& key,
                 const QString& defaultText) override;
    void write(const QString& application, const QString& section, const QString& key,
               const QString& text) override;
};

}  // namespace kestro

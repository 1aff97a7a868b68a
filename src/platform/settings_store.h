/*
 * Abstract store of text values, each addressed by application, section and key; a reader passes
 * along a default text, and implementations supply the storage.
 */
#pragma once

#include <QString>

namespace kestro {

// Per-user program settings that survive restarts.
class SettingsStore {
  public:
    virtual ~SettingsStore() = default;
    virtual QString read(const QString& application, const QString& section, const QString& key,
                         const QString& defaultText) = 0;
    virtual void write(const QString& application, const QString& section, const QString& key,
                       const QString& text) = 0;
};

}  // namespace kestro

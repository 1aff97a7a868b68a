#pragma once

#include <QString>
#include <QtGlobal>

namespace kestro {

// The registry's dynamic statistics (root HKEY_DYN_DATA), read-only.
namespace RegError {
constexpr qint32 Success = 0;
constexpr qint32 FileNotFound = 2;
constexpr qint32 MoreData = 234;
}  // namespace RegError

constexpr quintptr HKEY_DYN_DATA_ROOT = 0x80000006u;
constexpr quint32 REG_BINARY_TYPE = 3;
constexpr quint32 KEY_ALL_ACCESS_RIGHTS = 0xF003F;

class StatisticsRegistry {
  public:
    virtual ~StatisticsRegistry() = default;
    // On success `key` receives a nonzero handle.
    virtual qint32 openKey(quintptr root, const QString& subKey, quint32 options, quint32 access,
                           quintptr* key) = 0;
    // Copies at most *size bytes of the value into `data`; *size receives the value's length.
    virtual qint32 queryValue(quintptr key, const QString& valueName, quint32* type, quint8* data,
                              quint32* size) = 0;
    virtual qint32 closeKey(quintptr key) = 0;
};

}  // namespace kestro

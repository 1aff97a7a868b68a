#include "dialup/dialing.h"

#include <QtEndian>

#include <array>

namespace kestro {

namespace {
constexpr quint32 kPlatformWin32Windows = 1;  // the Windows 95/98 family
constexpr quint32 kPlatformWin32Nt = 2;       // the NT family
}  // namespace

QString getPlatform(VersionQuery& version) {
    std::array<quint8, VersionRecord::Size> record{};
    qToLittleEndian<quint32>(VersionRecord::Size, record.data());
    // A failed query leaves the zero-filled platform id, which names no known family.
    version.getVersionEx(record.data());
    switch (qFromLittleEndian<quint32>(record.data() + VersionRecord::PlatformIdOffset)) {
        case kPlatformWin32Windows:
            return QStringLiteral("WIN32");
        case kPlatformWin32Nt:
            return QStringLiteral("WINNT");
        default:
            return QString();
    }
}

void dialEntry(VersionQuery& version, Launcher& launcher, const QString& name) {
    // The name goes between the quotes as it is: the dialers take the rest of the line whole.
    const QString quotedName = u'"' + name + u'"';
    if (getPlatform(version) == u"WINNT") {
        launcher.launch(QStringLiteral("rasphone -t ") + quotedName, WindowStyle::NormalFocus);
    } else {
        launcher.launch(QStringLiteral("rundll32 rnaui.dll,RnaDial ") + quotedName,
                        WindowStyle::MinimizedFocus);
    }
}

}  // namespace kestro

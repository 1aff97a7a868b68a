#pragma once

#include "ras/launcher.h"
#include "ras/version_query.h"

#include <QString>

namespace kestro {

// "WIN32" for platform id 1, "WINNT" for 2, empty for any other id or a failed query.
QString getPlatform(VersionQuery& version);

// Launches the system dialer for `name` and returns at once.
void dialEntry(VersionQuery& version, Launcher& launcher, const QString& name);

}  // namespace kestro

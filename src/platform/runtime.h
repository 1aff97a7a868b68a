#pragma once

#include "platform/datagram_endpoint.h"
#include "platform/launcher.h"
#include "platform/message_box.h"
#include "platform/remote_access.h"
#include "platform/settings_store.h"
#include "platform/statistics_registry.h"
#include "platform/system_info.h"
#include "platform/time_service.h"
#include "platform/version_query.h"
#include "platform/window_directory.h"

#include <functional>
#include <memory>

namespace kestro {

// Line-oriented record of what the windows show, for copies without a display.
class TraceSink {
  public:
    virtual ~TraceSink() = default;
    virtual void line(const QString& text) = 0;
};

// Every service of the host that the program calls. The real set is built in main; tests
// build one from fakes.
struct Runtime {
    TimeService& time;
    MessageBox& messageBox;
    SettingsStore& settings;
    WindowDirectory& windows;
    Launcher& launcher;
    SystemInfo& system;
    RemoteAccess& remoteAccess;
    StatisticsRegistry& statistics;
    VersionQuery& version;
    // Creates the status window's datagram endpoint.
    std::function<std::unique_ptr<DatagramEndpoint>()> makeEndpoint;
    // Ends the program at once with the exit status; no handler runs any more. Does not return.
    std::function<void(int)> endProgram;
    // Where the windows report what they show when there is no display; null with a display.
    TraceSink* trace = nullptr;
};

}  // namespace kestro

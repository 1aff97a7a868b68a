#pragma once

#include "platform/datagram_endpoint.h"
#include "platform/message_box.h"
#include "platform/network_interfaces.h"
#include "platform/settings_store.h"
#include "platform/system_info.h"
#include "platform/time_service.h"
#include "platform/trace_sink.h"
#include "platform/usage_store.h"
#include "platform/window_directory.h"
#include "ras/launcher.h"
#include "ras/remote_access.h"
#include "ras/statistics_registry.h"
#include "ras/version_query.h"

#include <functional>
#include <memory>

namespace kestro {

// Every service that the layers above call: the host's services and the remote access
// stand-ins. The real set is composed at start-up; tests build one from fakes.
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
    // The host's interfaces and their networks, for the server's admission of senders.
    NetworkInterfaces& interfaces;
    // Creates the status window's datagram endpoint.
    std::function<std::unique_ptr<DatagramEndpoint>()> makeEndpoint;
    // Ends the program at once with the exit status; no handler runs any more. Does not return.
    std::function<void(int)> endProgram;
    // Where the windows report what they show when there is no display; null with a display.
    TraceSink* trace = nullptr;
    // A keyed server's plain port, beside the secure one that makeEndpoint creates; empty
    // otherwise.
    std::function<std::unique_ptr<DatagramEndpoint>()> makePlainEndpoint = {};
    // A server's usage record; null when there is none (other modes, or it could not be opened).
    UsageStore* usage = nullptr;
};

}  // namespace kestro

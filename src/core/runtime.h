#pragma once

#include "backends/connection_backend.h"
#include "platform/datagram_endpoint.h"
#include "platform/host_resolver.h"
#include "platform/message_box.h"
#include "platform/network_interfaces.h"
#include "platform/settings_store.h"
#include "platform/system_info.h"
#include "platform/time_service.h"
#include "platform/trace_sink.h"
#include "platform/window_directory.h"

#include <functional>
#include <memory>

namespace kestro {

class UsageStore;

// Every service that the layers above call: the host's services and the connection backend.
// The real set is composed at start-up; tests build one from fakes.
struct Runtime {
    TimeService& time;
    MessageBox& messageBox;
    SettingsStore& settings;
    WindowDirectory& windows;
    SystemInfo& system;
    // The connection manager that dials, lists and hangs up the uplink (a client's has nothing),
    // and its name as KESTRO_RAS chose it ("sim", "nm", "pppd"), which the usage record keeps.
    ConnectionBackend& backend;
    QString backendName;
    // The host's interfaces and their networks, for the server's admission of senders.
    NetworkInterfaces& interfaces;
    // The system's resolver, for a client that names its server by a host name.
    HostResolver& resolver;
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

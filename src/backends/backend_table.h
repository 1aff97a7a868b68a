#pragma once

#include "backends/connection_backend.h"
#include "platform/time_service.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <span>

namespace kestro {

// The settings of the backends, as the start-up's settings table read them.
struct BackendSettings {
    QStringList nmTypes;  // nm: the connection types of KESTRO_NM_TYPES, as written there
    QString sysfsNet;     // nm and pppd: KESTRO_SYSFS_NET, where interface counters are read
    QString pppPeers;     // pppd: KESTRO_PPP_PEERS, the peers directory
    QString pppd;         // pppd: KESTRO_PPPD, the program (looked up on PATH without a "/")
    QString phonebook;    // sim: KESTRO_PHONEBOOK; empty: the built-in phonebook
};

// What a backend may need of the host when it is created.
struct BackendHost {
    TimeService& time;
    BackendSettings settings;
};

// Why a backend cannot serve on this host. The start-up layer turns these into texts.
enum class BackendProblem {
    None,
    UnknownName,       // KESTRO_RAS names no row; detail: the name
    NoSystemBus,       // detail: the bus address tried; busError: why it cannot be used
    NoNetworkManager,  // org.freedesktop.NetworkManager is not on it; detail: the bus address
    NoPeersDirectory,  // detail: the peers directory that cannot be read
    NoPppdProgram,     // detail: the pppd program that cannot be run
};

struct BackendUnavailable {
    BackendProblem problem = BackendProblem::None;
    QString detail;
    QString busError;  // the bus library's error, "Name: message"
};

// One row per backend: a new backend is one file pair plus one row in backendTable().
struct BackendKind {
    const char* name;  // the value of KESTRO_RAS that selects it
    // Whether KESTRO_RAS=auto takes this backend: it can serve here and has something to
    // dial. Rows are asked in table order; null means never chosen automatically.
    bool (*chosenAutomatically)(BackendHost& host);
    // The backend, or null with `why` set when it cannot serve here.
    std::unique_ptr<ConnectionBackend> (*create)(BackendHost& host, BackendUnavailable* why);
};

std::span<const BackendKind> backendTable();

// The row of that name; null when there is none.
const BackendKind* findBackendKind(const QString& name);

// The backend that KESTRO_RAS's value `setting` selects: a row's name, or "auto" (also the
// empty text), which takes the first row that chosenAutomatically() accepts and otherwise the
// simulation.
struct BackendChoice {
    std::unique_ptr<ConnectionBackend> backend;  // null when `why` says why not
    const BackendKind* kind = nullptr;
    bool automatic = false;
    BackendUnavailable why;
};
BackendChoice chooseBackend(const QString& setting, BackendHost& host);

}  // namespace kestro

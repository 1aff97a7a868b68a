/*
 * Turns a backend's name, or the automatic choice, into a created ConnectionBackend. A constant
 * table pairs each name with an optional test and a factory; chooseBackend() settles on one row
 * first and calls that row's factory afterwards. A row whose test passed can still fail in its
 * factory, and the result then carries the reason instead of a backend, with no move on to the
 * next row.
 */
#include "backends/backend_table.h"

#include "backends/nm_backend.h"
#include "backends/pppd_backend.h"
#include "backends/sim_backend.h"

#include <array>

namespace kestro {

namespace {

PppdBackend::Config pppdConfig(const BackendSettings& settings) {
    return PppdBackend::configFrom(settings.pppPeers, settings.pppd, settings.sysfsNet);
}

// NetworkManager, when its service is on the system bus.
bool nmChosen(BackendHost& host) {
    return NmBackend::nmAvailable(QDBusConnection::systemBus(), host.time);
}

std::unique_ptr<ConnectionBackend> createNm(BackendHost& host, BackendUnavailable* why) {
    NmBackend::Unavailable unavailable;
    auto backend = NmBackend::create(
        host.time, NmBackend::Options::from(host.settings.nmTypes, host.settings.sysfsNet),
        &unavailable);
    if (!backend && why) {
        // The error text tells the two cases apart: it stays empty when the bus answered that
        // nobody owns NetworkManager's name, and is filled when the bus could not be used or did
        // not answer.
        const BackendProblem problem = unavailable.busError.isEmpty()
                                           ? BackendProblem::NoNetworkManager
                                           : BackendProblem::NoSystemBus;
        *why = {problem, unavailable.busAddress, unavailable.busError};
    }
    return backend;
}

// Stricter than createPppd(): a readable peers directory without peers fails here, yet a pppd
// backend asked for by name is still created with it.
bool pppdChosen(BackendHost& host) {
    const PppdBackend::Config config = pppdConfig(host.settings);
    return PppdBackend::programRunnable(config.program) &&
           !PppdBackend::listPeers(config.peersDir).isEmpty();
}

std::unique_ptr<ConnectionBackend> createPppd(BackendHost& host, BackendUnavailable* why) {
    PppdBackend::Config config = pppdConfig(host.settings);
    BackendUnavailable problem;
    if (!PppdBackend::peersDirReadable(config.peersDir)) {
        problem = {BackendProblem::NoPeersDirectory, config.peersDir, {}};
    } else if (!PppdBackend::programRunnable(config.program)) {
        problem = {BackendProblem::NoPppdProgram, config.program, {}};
    }
    // The directory is checked before the program, so when both are unusable only the directory is
    // reported.
    if (problem.problem != BackendProblem::None) {
        if (why)
            *why = problem;
        return nullptr;
    }
    return std::make_unique<PppdBackend>(host.time, std::move(config));
}

std::unique_ptr<ConnectionBackend> createSim(BackendHost& host, BackendUnavailable* /*why*/) {
    return SimBackend::fromPhonebookFile(host.time, host.settings.phonebook);
}

// In the order KESTRO_RAS=auto tries them; the simulation is the last resort.
constexpr std::array kBackends{
    BackendKind{"nm", nmChosen, createNm},
    BackendKind{"pppd", pppdChosen, createPppd},
    BackendKind{"sim", nullptr, createSim},
};

}  // namespace

std::span<const BackendKind> backendTable() {
    return kBackends;
}

const BackendKind* findBackendKind(const QString& name) {
    for (const BackendKind& kind : kBackends) {
        if (name == QLatin1StringView(kind.name))
            return &kind;
    }
    return nullptr;
}

BackendChoice chooseBackend(const QString& setting, BackendHost& host) {
    BackendChoice choice;
    if (setting.isEmpty() || setting == QLatin1StringView("auto")) {
        choice.automatic = true;
        for (const BackendKind& kind : kBackends) {
            // The "sim" row has no test, so the null check passes over it and the loop can end
            // without a choice.
            if (kind.chosenAutomatically && kind.chosenAutomatically(host)) {
                choice.kind = &kind;
                break;
            }
        }
        if (!choice.kind)
            choice.kind = findBackendKind(QStringLiteral("sim"));
    } else {
        choice.kind = findBackendKind(setting);
        if (!choice.kind) {
            // Both kind and backend stay null here, so a caller must look at why before it reads
            // the row's name.
            choice.why = {BackendProblem::UnknownName, setting, {}};
            return choice;
        }
    }
    choice.backend = choice.kind->create(host, &choice.why);
    return choice;
}

}  // namespace kestro

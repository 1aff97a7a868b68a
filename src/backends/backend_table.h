#pragma once

#include "backends/connection_backend.h"
#include "platform/time_service.h"

#include <QString>

#include <memory>
#include <span>

namespace kestro {

// What a backend may need of the host when it is created.
struct BackendHost {
    TimeService& time;
};

// Why a backend cannot serve here.
struct BackendError {
    // Set when the backend's host service is missing (the startup layer reports that in the
    // user's language); empty for other problems.
    QString unavailableBackend;
    QString detail;  // technical, untranslated: what exactly is missing or wrong
};

// One row per backend: a new backend is one file pair plus one row in backendTable().
struct BackendKind {
    const char* name;  // the value of KESTRO_RAS that selects it
    // The backend, or null with `error` filled in when it cannot serve here.
    std::unique_ptr<ConnectionBackend> (*create)(BackendHost& host, BackendError* error);
};

std::span<const BackendKind> backendTable();

// The row of that name; null when there is none.
const BackendKind* findBackendKind(const QString& name);

}  // namespace kestro

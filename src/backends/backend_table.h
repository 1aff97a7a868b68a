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

// One row per backend: a new backend is one file pair plus one row in backendTable().
struct BackendKind {
    const char* name;  // the value of KESTRO_RAS that selects it
    // The backend, or null with `error` set to a description when it cannot serve here.
    std::unique_ptr<ConnectionBackend> (*create)(BackendHost& host, QString* error);
};

std::span<const BackendKind> backendTable();

// The row of that name; null when there is none.
const BackendKind* findBackendKind(const QString& name);

}  // namespace kestro

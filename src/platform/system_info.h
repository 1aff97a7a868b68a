#pragma once

#include <QString>
#include <QtGlobal>

namespace kestro {

class SystemInfo {
  public:
    virtual ~SystemInfo() = default;
    // The system's default language as a Windows language identifier (1031 German, 1033 ...).
    virtual quint16 systemDefaultLangId() = 0;
    // The start arguments after the program name, joined with single spaces, without the
    // blanks (spaces and tabs) at its beginning.
    virtual QString commandLine() = 0;
};

}  // namespace kestro

#pragma once

#include "core/catalogue.h"
#include "core/runtime.h"

#include <QByteArray>
#include <QString>

namespace kestro {

// The program-wide values of one run; they live as long as the program.
struct Program {
    explicit Program(Runtime& runtime) : rt(runtime) {}

    Runtime& rt;
    bool isEnglish = true;
    Catalogue msg;
    // The port of the plain datagrams (KESTRO_PORT), local and remote; the start-up sets it.
    quint16 port = 0;
};

// Wire texts are 8-bit Latin-1.
QByteArray toWire(const QString& text);
QString fromWire(const QByteArray& data);

}  // namespace kestro

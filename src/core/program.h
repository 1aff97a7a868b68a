#pragma once

#include "core/admission.h"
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
    // This copy serves requests. Set before the first datagram can arrive; a server never acts
    // on what only a client should receive.
    bool server = false;
    QString ipFilter;   // server only: accepted sender-address prefix; empty = all
    AllowPolicy allow;  // server only: whom it acts for besides the prefix (KESTRO_ALLOW)
    // Client only: the address of the server asked, as the endpoint writes senders (dotted
    // decimal). A client believes nothing from any other sender.
    QString serverIp;
    bool serverReady = false;  // a "ready" arrived; the handshake resets it
    bool disconnectInProgress = false;
    // No display: nobody can answer a window, so a client ends by itself on the final answer.
    bool headless = false;
    // The port of the plain datagrams (KESTRO_PORT), local and remote; the start-up sets it.
    quint16 port = 0;
    // With a key (KESTRO_KEY_FILE): the secure port every request travels on; 0 without one.
    quint16 securePort = 0;
};

// Wire texts are 8-bit Latin-1.
QByteArray toWire(const QString& text);
QString fromWire(const QByteArray& data);

}  // namespace kestro

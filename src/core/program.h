#pragma once

#include "core/admission.h"
#include "core/catalogue.h"
#include "core/runtime.h"

#include <QByteArray>
#include <QString>

namespace kestro {

// What only a server uses: whom it acts for. Set before the first datagram can arrive.
struct ServerSide {
    QString ipFilter;   // accepted sender-address prefix; empty = all
    AllowPolicy allow;  // whom it acts for besides the prefix (KESTRO_ALLOW)
};

// What only a client uses.
struct ClientSide {
    // The address of the server asked, as the endpoint writes senders (dotted decimal). A
    // client believes nothing from any other sender.
    QString serverIp;
    // No display: nobody can answer a window, so a client ends by itself on the final answer.
    bool headless = false;
    // With a key (KESTRO_KEY_FILE): the secure port every request travels on; 0 without one.
    quint16 securePort = 0;
};

// The program-wide values of one run; they live as long as the program.
struct Program {
    explicit Program(Runtime& runtime) : rt(runtime) {}

    Runtime& rt;
    bool isEnglish = true;
    Catalogue msg;
    // This copy serves requests. Set before the first datagram can arrive; a server never acts
    // on what only a client should receive.
    bool server = false;
    // A "ready" arrived; the handshake, which a server makes with itself too, resets it.
    bool serverReady = false;
    // The port of the plain datagrams (KESTRO_PORT), local and remote; the start-up sets it.
    quint16 port = 0;
    ServerSide serving;
    ClientSide client;
};

// Wire texts are 8-bit Latin-1.
QByteArray toWire(const QString& text);
QString fromWire(const QByteArray& data);

}  // namespace kestro

#pragma once

#include "wire/session.h"

#include <QString>

#include <functional>
#include <memory>

namespace kestro {

class WatchClient;
struct AwaitedAnswer;

// The client's side of one run: which server it believes, how it ends, and what it waits for.
class ClientSession : public Session {
  public:
    ClientSession(Program& program, DatagramLink& link);
    ~ClientSession() override;

    // The address of the server asked, as the endpoint writes senders. A client believes
    // nothing from any other address, nor from another port than serverPort(): any local user
    // of the server's host can send from its address.
    QString serverIp;
    // No display: nobody can answer a window, so a client ends by itself on the final answer.
    bool headless = false;
    // With a key (KESTRO_KEY_FILE): the secure port every request travels on; 0 without one.
    quint16 securePort = 0;

    // The port the server answers from: the secure port of a keyed client, else the plain one.
    quint16 serverPort() const { return securePort != 0 ? securePort : program.port; }

    // Runs when "canclos" arrives, before the status window is unloaded and the program ends.
    std::function<void()> onCanClose;

    // The watch mode's client; set only in that mode.
    std::unique_ptr<WatchClient> watchClient;

    // An automatic close that is counting down.
    bool autoCloseWaiting = false;

    // Datagrams from any sender but the server, dropped unread: counted, never shown or logged
    // one by one.
    quint64 datagramsFromOthersIgnored = 0;

    // The latest "message" or "status:" shown, whole: what closed the status window when a
    // result closed it.
    QString lastReply;

    // Set while a headless client waits for the final answer to its request (client_verdict.h).
    std::unique_ptr<AwaitedAnswer> awaitedAnswer;
};

}  // namespace kestro

#pragma once

#include "backends/connection_backend.h"

#include <QList>
#include <QString>

#include <optional>

namespace kestro {

// What one dial has shown so far: the connection of its entry once it is the first active
// connection, each state it was seen in, and the failure the backend reported for the entry.
//
// look() reads the backend. The server calls it at every change the backend announces and at
// every poll: every state of the connection is recorded, however briefly it lasted.
class DialProgress {
  public:
    DialProgress(ConnectionBackend& backend, QString entry);

    void look();

    // The connection's handle; 0 until it has been seen.
    quint32 handle() const { return handle_; }
    // The connection was seen and has left the list since. Its line has ended: it counts as
    // Disconnected from then on, and is not looked for again.
    bool connectionGone() const { return gone_; }
    // Why the dial failed, once the backend said so; taken from the backend at the first look
    // after it knew.
    const std::optional<QString>& failure() const { return failure_; }

    // The states seen since the last call, oldest first, none equal to the one before it.
    QList<quint32> takeStates();
    // Something was learnt since the last takeNews(): a state, the handle, the failure.
    bool hasNews() const { return news_; }
    void takeNews() { news_ = false; }

  private:
    ConnectionBackend& backend_;
    QString entry_;
    quint32 handle_ = 0;
    bool gone_ = false;
    bool news_ = false;
    std::optional<quint32> lastSeen_;
    QList<quint32> states_;
    std::optional<QString> failure_;
};

}  // namespace kestro

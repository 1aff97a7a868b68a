#pragma once

#include "platform/time_service.h"
#include "ui/watch_view.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kestro {

class Session;

// The client of watch mode (kestro /ADDR /watch), after the handshake: asks for a token
// ("verify:"), then with it ("bearer:" + token + ":" + request) subscribes with "watch", asks
// for the phonebook with "list", renews every 30 seconds, and shows each
// reported state: with a display in a WatchView, without one as a trace line
// "uplink: <code> <entry>" or "uplink: none". Connect and disconnect from the menu run the
// connect and disconnect clients' exchanges in this process, in the same status window; when
// that window is closed (by its user or by itself after a result) a fresh hidden one takes its
// place, with a fresh endpoint, and the subscription is renewed at once. The program ends by
// stop(), which says "unwatch" first. A request whose token the server no longer takes is
// answered with a fresh "cookie:"; the client takes that token and repeats every request still
// unanswered.
class WatchClient {
  public:
    WatchClient(Session& session, QString host);
    ~WatchClient();
    WatchClient(const WatchClient&) = delete;
    WatchClient& operator=(const WatchClient&) = delete;

    // Asks for a token, to send "watch" and "list" with it, and starts the renewals.
    void start();
    // True once the server has answered "watch" with a state.
    bool answered() const { return answered_; }
    // Gives the client its face; it shows what is known so far at once.
    void setView(std::unique_ptr<WatchView> view);

    // A datagram with the head "uplink:", "entries", "entry:" or "cookie:".
    void receive(const QString& text);

    // Says "unwatch" and ends the program through the status window's unload.
    void stop();
    // Says "unwatch" and lets the program end by another way (canclos).
    void leave();
    // Gives up without a word: the server never answered.
    void abandon();

    const Uplink& uplink() const { return uplink_; }
    const QStringList& entries() const { return entries_; }
    // The token the server gave last; empty before the first "cookie:".
    const QString& token() const { return token_; }
    WatchView* view() const { return view_.get(); }

  private:
    void receiveUplink(const QString& rest);
    void receiveCookie(const QString& text);
    // Sends `request` ("watch", "list", "unwatch") with the token; without one yet, asks for
    // it and sends the request when it comes.
    void request(const QString& request);
    void send(const QString& text);
    void requestConnect(const QString& entry);
    void requestDisconnect();
    void statusWindowUnloaded();

    Session& session_;
    QString host_;
    std::unique_ptr<WatchView> view_;
    std::unique_ptr<TimerHandle> renewal_;
    std::function<void()> endProgram_;  // what the start-up set to run after the last unload
    Uplink uplink_;
    bool answered_ = false;
    bool leaving_ = false;
    QStringList entries_;
    QStringList pending_;  // entry names of a list answer still coming in
    QString token_;
    // "watch" and "list" sent (or waiting for a token) whose answer has not come yet.
    QStringList unanswered_;
    bool tokenAsked_ = false;  // a "verify:" is out since the last renewal
};

}  // namespace kestro

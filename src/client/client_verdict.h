#pragma once

#include "core/catalogue.h"
#include "platform/time_service.h"

#include <QString>

#include <memory>
#include <optional>
#include <span>

namespace kestro {

class ClientSession;

// Exit statuses of a client without a display, which ends by itself once its request has a
// final answer. 1 is the failed start-up (kExitFailure).
namespace ClientExit {
constexpr int LineAsAsked = 0;       // connected as asked, or disconnected
constexpr int Refused = 2;           // refused, or the line failed or is down
constexpr int OtherEntryActive = 3;  // a connect met another entry's line already up
constexpr int NoFinalAnswer = 4;     // nothing final within kFinalAnswerLimitMs
// The server requires a key that this copy lacks: the client could not start its request.
constexpr int KeyRequired = 1;
}  // namespace ClientExit

// The server gives up dialing after 60 seconds; a disconnect takes its countdown of about six.
// The margin covers both and the round trips.
constexpr int kFinalAnswerLimitMs = 75000;

// The waits of the status window's automatic close, after a state code and after a result text.
constexpr int kCloseDelayAfterCodeMs = 500;
constexpr int kCloseDelayAfterResultMs = 1000;

// What a client asked its server for. `entry`: the name as the server reads it from the request
// (Latin-1, at most 255 characters); empty for a disconnect.
struct ClientRequest {
    enum class Mode { Connect, Disconnect };
    Mode mode = Mode::Connect;
    QString entry;
};

// The exit status that the datagram `text` (whole, head included) gives the client of `request`,
// or nullopt when it is no final answer to that request. Result texts and the already-active
// message are recognised in every one of `catalogues`, whatever the language of either end.
std::optional<int> clientVerdict(const ClientRequest& request, const QString& text,
                                 std::span<const Catalogue> catalogues);

// Both built-in catalogues, English first.
std::span<const Catalogue> builtInCatalogues();

// A headless client's wait for the final answer, kept by its session.
struct AwaitedAnswer {
    ClientRequest request;
    std::unique_ptr<TimerHandle> limit;
    bool ending = false;
};

// From now on the first final answer to `request` ends the program with its verdict, and after
// kFinalAnswerLimitMs without one the program ends with ClientExit::NoFinalAnswer. The stored
// auto-close setting is neither consulted nor changed.
void awaitFinalAnswer(ClientSession& session, ClientRequest request);

// Called with every "message" and "status:" datagram after it has been shown. When a final
// answer is awaited and `text` is one: waits as the automatic close does, unloads the status
// window and ends the program with the verdict. Returns true when the reply is taken care of,
// that is also while such an ending is already under way (one ending at a time; the first
// final answer decides); false when the status display goes on as usual.
bool endOnFinalAnswer(ClientSession& session, const QString& text);

}  // namespace kestro

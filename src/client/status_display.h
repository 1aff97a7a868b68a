#pragma once

#include <QString>

#include <optional>

namespace kestro {

class ClientSession;

// The client's display of a "status:" reply: the lower label, the status picture and, when the
// user chose it, the automatic close of the window.
void showStatus(ClientSession& session, const QString& text);

// Whether a rest counts as a numeric code: one or more ASCII decimal digits, nothing else.
bool isNumericRest(const QString& rest);

// The code of a numeric rest; nullopt when it lies beyond the 32-bit range.
std::optional<quint32> stateCode(const QString& rest);

}  // namespace kestro

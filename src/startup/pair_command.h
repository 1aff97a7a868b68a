#pragma once

#include "core/catalogue.h"
#include "startup/settings_table.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kestro {

// What `kestro --pair NAME [HOST]` printed: its exit status, and the text for standard output
// (status 0) or standard error.
struct PairCommandResult {
    int status = 0;
    QString text;
};

// Answers `--pair NAME [HOST]`: the link that pairs the device NAME with the web page of the
// server whose settings are `settings` (KESTRO_KEY_FILE, KESTRO_WEB, KESTRO_WEB_CERT), with the
// device token after '#', followed by the same link as a QR code of text blocks. HOST is the
// name or address the device reaches the gateway by; without it, KESTRO_WEB's address, else
// `lanAddress`. An IPv6 address is written in brackets ("http://[fd00::1]:8080/#token=…").
// nullopt for every other command line.
std::optional<PairCommandResult> answerPairCommand(const QStringList& arguments,
                                                   const Catalogue& msg, const Settings& settings,
                                                   const QString& lanAddress);

// `text` as a QR code, two modules per character cell in height, with a quiet zone: light
// modules are drawn as blocks, for a dark terminal. Empty when the text is too long for a code.
QStringList qrCodeLines(const QByteArray& text);

}  // namespace kestro

#pragma once

#include "core/catalogue.h"

#include "secure/key_file.h"

#include <QString>
#include <QStringList>

#include <vector>

#include <optional>

namespace kestro {

// What `kestro --new-key FILE [IDENTITY]` did: the exit status and the one line to print (on
// standard output when it succeeded, on standard error otherwise).
struct KeyCommandResult {
    int status = 0;
    QString line;
};

// Answers `--new-key FILE [IDENTITY]`: writes a fresh key to the new file FILE, mode 0600,
// never over an existing one. Without IDENTITY the key is named "k" + `todayUtc` (yyyyMMdd), so
// that the keys of a gateway that changes its key now and then have names of their own.
// nullopt for every other command line.
std::optional<KeyCommandResult> answerKeyCommand(const QStringList& arguments, const Catalogue& msg,
                                                 const QString& todayUtc);

// The keys of the files KESTRO_KEY_FILE names: none, one, or two while a gateway changes its
// key (NEW and OLD; a server accepts both, a client offers the first). A file that cannot be
// used gives nullopt and `error` a description.
std::optional<std::vector<PresharedKey>> loadKeys(const QStringList& files, const Catalogue& msg,
                                                  QString* error);

}  // namespace kestro

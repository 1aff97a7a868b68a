#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kestro {

// A pre-shared key and the name it goes by, so that a gateway can tell keys apart while it
// changes from one to the next.
struct PresharedKey {
    QByteArray identity;  // 1 to kMaxKeyIdentity characters of [A-Za-z0-9._-]
    QByteArray key;       // kKeyBytes bytes
};

constexpr int kKeyBytes = 32;
constexpr int kMaxKeyIdentity = 32;

// The key file is one line of text: the identity, one or more spaces or tabs, and the key as
// 64 hexadecimal digits (either case), optionally followed by a line end. Lines that begin
// with '#' and empty lines may stand before and after it, so that the file can carry a note.
// Anything else makes the file malformed.
std::optional<PresharedKey> parseKeyText(const QByteArray& text);

// The text of a key file for `key`, as parseKeyText reads it back.
QByteArray keyFileText(const PresharedKey& key);

// A fresh key of kKeyBytes bytes from the system's secure generator.
PresharedKey generateKey(const QByteArray& identity);

// Why a key file cannot be used. Like ssh with a private key, a file that anyone but its owner
// may read or write, or that belongs to another user, is refused: the key in it may be known.
enum class KeyFileProblem {
    None,
    Unreadable,    // missing, a directory, a link, or too large to be a key file
    NotOwned,      // owned by another user than the one running the program
    OpenToOthers,  // group or others may read or write it
    Malformed,
};

struct KeyFileResult {
    std::optional<PresharedKey> key;
    KeyFileProblem problem = KeyFileProblem::None;
};

// Reads and checks the key file at `path`. The checks are made on the opened file itself, so
// that the file read is the file checked.
KeyFileResult readKeyFile(const QString& path);

// Writes `key` to a new file at `path` with mode 0600; never replaces an existing file or
// follows a link. Returns 0, or the errno of the failure (EEXIST when something is there).
int writeNewKeyFile(const QString& path, const PresharedKey& key);

}  // namespace kestro

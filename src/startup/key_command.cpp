/*
 * Writes a fresh key file for a command line and reads a list of key files back into memory.
 * Failures come back as catalogue messages for the caller to print. The two functions share no
 * state, only the file format, which the writer tests by parsing its own text before it touches
 * the disk.
 */
#include "startup/key_command.h"

#include "platform/console_text.h"
#include "secure/key_file.h"

#include <cstring>

namespace kestro {

std::optional<KeyCommandResult> answerKeyCommand(const QStringList& arguments, const Catalogue& msg,
                                                 const QString& todayUtc) {
    if (arguments.isEmpty() || arguments.first() != QLatin1String("--new-key") ||
        arguments.size() < 2 || arguments.size() > 3) {
        return std::nullopt;
    }
    const QString& path = arguments.at(1);
    const QString identity = arguments.size() == 3 ? arguments.at(2) : QLatin1Char('k') + todayUtc;
    // Characters outside Latin-1 do not survive this conversion, so the comparison below refuses
    // an identity that has any.
    const QByteArray identityBytes = identity.toLatin1();
    // The identity must read back from the file as it is written.
    const std::optional<PresharedKey> probe =
        parseKeyText(keyFileText({identityBytes, QByteArray(kKeyBytes, '\0')}));
    if (identity.isEmpty() || !probe || QString::fromLatin1(probe->identity) != identity)
        return KeyCommandResult{1, msg.badKeyIdentity.arg(identity)};
    if (const int error = writeNewKeyFile(path, generateKey(identityBytes)); error != 0)
        return KeyCommandResult{
            1, msg.keyNotWritten.arg(path, QString::fromLocal8Bit(std::strerror(error)))};
    return KeyCommandResult{0, msg.keyWritten.arg(path, identity)};
}

std::optional<std::vector<PresharedKey>> loadKeys(const QStringList& files, const Catalogue& msg,
                                                  QString* error) {
    std::vector<PresharedKey> keys;
    // The keys keep the order of the files, and the first unusable file discards those already
    // read. An empty list gives an empty vector, not nullopt.
    for (const QString& file : files) {
        const KeyFileResult result = readKeyFile(file);
        const QString shown = escapeControls(file);
        switch (result.problem) {
            case KeyFileProblem::None:
                keys.push_back(*result.key);
                // Goes on with the next file, while the breaks below leave only the switch and
                // reach the nullopt.
                continue;
            case KeyFileProblem::Unreadable:
                *error = msg.keyFileUnreadable.arg(shown);
                break;
            case KeyFileProblem::NotOwned:
                *error = msg.keyFileNotOwned.arg(shown);
                break;
            case KeyFileProblem::OpenToOthers:
                *error = msg.keyFileOpenToOthers.arg(shown);
                break;
            case KeyFileProblem::Malformed:
                *error = msg.keyFileMalformed.arg(shown);
                break;
        }
        return std::nullopt;
    }
    return keys;
}

}  // namespace kestro

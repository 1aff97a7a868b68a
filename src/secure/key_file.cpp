/*
 * Converts pre-shared keys to a line of text and back, and moves them to and from files. Reading
 * opens the file, judges the status of the open descriptor, loads a bounded amount and only then
 * parses it; a failure on the way becomes a KeyFileProblem. Writing creates the file, stores the
 * text, sets the mode and closes, and a failure after the creation removes the file again.
 */
#include "secure/key_file.h"

#include "platform/path_trust.h"

#include <QList>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kestro {

namespace {

// A key file holds a line of about 100 bytes; a few notes around it fit in this.
constexpr qsizetype kMaxKeyFileBytes = 4096;

bool isIdentityCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// One "IDENTITY HEX" line, without its line end.
std::optional<PresharedKey> parseKeyLine(const QByteArray& line) {
    qsizetype i = 0;
    while (i < line.size() && isIdentityCharacter(line[i]))
        ++i;
    const QByteArray identity = line.left(i);
    // The scan stops at the first character outside the identity set, so the length limit applies
    // to the identity alone and not to the line.
    if (identity.isEmpty() || identity.size() > kMaxKeyIdentity)
        return std::nullopt;
    const qsizetype blanksFrom = i;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (i == blanksFrom)
        return std::nullopt;
    const QByteArray hex = line.mid(i);
    // Everything after the blanks counts, so a trailing space or carriage return makes 65
    // characters and the line is refused.
    if (hex.size() != qsizetype{2} * kKeyBytes)
        return std::nullopt;
    // QByteArray::fromHex skips characters that are not hexadecimal, so without this check a
    // mistyped digit would give a shorter key instead of a refusal.
    for (const char c : hex) {
        if (!isHexDigit(c))
            return std::nullopt;
    }
    return PresharedKey{identity, QByteArray::fromHex(hex)};
}

}  // namespace

std::optional<PresharedKey> parseKeyText(const QByteArray& text) {
    std::optional<PresharedKey> found;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QByteArray& line = lines[n];
        // The last piece is what follows the final line end: nothing, in a well-formed file.
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (found)
            return std::nullopt;  // a second key line: which one was meant is unclear
        found = parseKeyLine(line);
        if (!found)
            return std::nullopt;
    }
    // Still empty when the text held only notes and empty lines; readKeyFile reports that as
    // Malformed.
    return found;
}

// The identity is written as given. It must already keep to the allowed characters and length for
// parseKeyText to accept the line.
QByteArray keyFileText(const PresharedKey& key) {
    return key.identity + ' ' + key.key.toHex() + '\n';
}

PresharedKey generateKey(const QByteArray& identity) {
    // The generator fills 32-bit words, so the 32 key bytes come from 8 of them.
    std::array<quint32, kKeyBytes / sizeof(quint32)> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return {identity, QByteArray(reinterpret_cast<const char*>(words.data()), kKeyBytes)};
}

KeyFileResult readKeyFile(const QString& path) {
    const QByteArray local = path.toLocal8Bit();
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. O_NONBLOCK keeps it
    // from waiting for a writer when the path is a FIFO.
    const int fd = ::open(local.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return {std::nullopt, KeyFileProblem::Unreadable};
    // Closes the descriptor on every return below, the early ones included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size > kMaxKeyFileBytes)
        return {std::nullopt, KeyFileProblem::Unreadable};
    switch (judgeStatus(info, TrustRule{PathKind::File, S_IRWXG | S_IRWXO, true}).flaw) {
        case PathFlaw::None:
            break;
        case PathFlaw::NotOwned:
            return {std::nullopt, KeyFileProblem::NotOwned};
        case PathFlaw::OpenToOthers:
            return {std::nullopt, KeyFileProblem::OpenToOthers};
        case PathFlaw::Missing:
        case PathFlaw::Unreachable:
        case PathFlaw::Link:
        case PathFlaw::WrongKind:
            return {std::nullopt, KeyFileProblem::Unreadable};
    }
    // One byte more than the limit is asked for: a file that grew after fstat then shows as 4097
    // bytes and is refused, rather than being cut and parsed.
    QByteArray text(kMaxKeyFileBytes + 1, '\0');
    qsizetype length = 0;
    while (length < text.size()) {
        const ssize_t n =
            ::read(fd, text.data() + length, static_cast<size_t>(text.size() - length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {std::nullopt, KeyFileProblem::Unreadable};
        if (n == 0)
            break;
        length += n;
    }
    if (length > kMaxKeyFileBytes)
        return {std::nullopt, KeyFileProblem::Unreadable};
    text.truncate(length);
    std::optional<PresharedKey> key = parseKeyText(text);
    if (!key)
        return {std::nullopt, KeyFileProblem::Malformed};
    return {std::move(key), KeyFileProblem::None};
}

int writeNewKeyFile(const QString& path, const PresharedKey& key) {
    const QByteArray local = path.toLocal8Bit();
    // O_EXCL makes the open fail when something already has this name. The unlink further down is
    // therefore reached only after this call has created a file.
    const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return errno;
    const QByteArray text = keyFileText(key);
    qsizetype written = 0;
    int error = 0;
    // A write may take only part of the text, so the loop goes on from `written`; an interrupted
    // write is simply repeated.
    while (written < text.size()) {
        const ssize_t n =
            ::write(fd, text.constData() + written, static_cast<size_t>(text.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        written += n;
    }
    // A umask cannot widen 0600, but a file system may: the mode is set once more on the file.
    if (error == 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        error = errno;
    // Closing can report a write error that had been delayed. An earlier error is kept, since it
    // is the first cause.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    // Removes an incomplete file, which would otherwise make the next attempt fail with EEXIST.
    // The errno was saved in `error` before, as unlink may change it.
    if (error != 0)
        ::unlink(local.constData());
    return error;
}

}  // namespace kestro

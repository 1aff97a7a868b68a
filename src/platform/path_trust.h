#pragma once

#include <QString>

#include <sys/stat.h>

namespace kestro {

// Whether a file or folder of private state (a key file, the usage record, the runtime folder)
// may be trusted: only what the effective user owns and others cannot change is. Another
// user's file, or one in another user's folder, can be planted or swapped beneath the program.

// What a path must be.
enum class PathKind {
    File,    // a regular file
    Folder,  // a directory
};

// The rule a path is judged by.
struct TrustRule {
    PathKind kind = PathKind::File;
    // Permission bits of group and others that the path must not have: 022 (group or others
    // may write) for state that others may read, 077 for a secret.
    mode_t forbidden = 022;
    // False only where reading what another user wrote is meant, such as root reading the
    // service user's record.
    bool ownedByUs = true;
};

// Why a path is not trusted.
enum class PathFlaw {
    None,
    Missing,       // nothing is there
    Unreachable,   // it cannot be looked at (permission denied, a file where a folder should be)
    Link,          // a symbolic link
    WrongKind,     // no regular file (a FIFO, a device, a socket, a folder) or no folder
    NotOwned,      // owned by another user than the effective one
    OpenToOthers,  // group or others have one of the forbidden permission bits
};

// The verdict on one path, with the mode it has (permission bits only; 0 when unknown).
struct PathVerdict {
    PathFlaw flaw = PathFlaw::None;
    mode_t mode = 0;
    bool trusted() const { return flaw == PathFlaw::None; }
};

// Judges what stat, lstat or fstat said of a path.
PathVerdict judgeStatus(const struct stat& info, const TrustRule& rule);

// Judges `path` itself with lstat: a symbolic link there is never followed and never trusted.
PathVerdict judgePath(const QString& path, const TrustRule& rule);

// Judges the folder `path` with stat: a link to a folder is judged by the folder it names,
// since whoever owns that folder decides what appears in it.
PathVerdict judgeFolder(const QString& path, const TrustRule& rule);

}  // namespace kestro

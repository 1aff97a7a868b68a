/*
 * Judges a path from its stat data. judgePath() and judgeFolder() differ only in lstat against
 * stat; both pass through judgeResult(), which handles a failed call, to judgeStatus(), where the
 * first flaw found is the verdict.
 */
#include "platform/path_trust.h"

#include <QFile>

#include <cerrno>

#include <unistd.h>

namespace kestro {

namespace {

PathVerdict judgeResult(int result, const struct stat& info, const TrustRule& rule) {
    // A failed call leaves info without meaning, so errno alone decides.
    if (result != 0)
        return {errno == ENOENT ? PathFlaw::Missing : PathFlaw::Unreachable, 0};
    return judgeStatus(info, rule);
}

}  // namespace

PathVerdict judgeStatus(const struct stat& info, const TrustRule& rule) {
    const mode_t mode = info.st_mode & 07777;
    // Tested before the kind, or a link would be reported as WrongKind.
    if (S_ISLNK(info.st_mode))
        return {PathFlaw::Link, mode};
    const bool rightKind =
        rule.kind == PathKind::Folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    if (!rightKind)
        return {PathFlaw::WrongKind, mode};
    if (rule.ownedByUs && info.st_uid != ::geteuid())
        return {PathFlaw::NotOwned, mode};
    // Mode 0640 passes forbidden 022 but fails 077 by its 040 bit; owner bits never count.
    if ((mode & rule.forbidden & (S_IRWXG | S_IRWXO)) != 0)
        return {PathFlaw::OpenToOthers, mode};
    return {PathFlaw::None, mode};
}

PathVerdict judgePath(const QString& path, const TrustRule& rule) {
    struct stat info {};
    const int result = ::lstat(QFile::encodeName(path).constData(), &info);
    return judgeResult(result, info, rule);
}

PathVerdict judgeFolder(const QString& path, const TrustRule& rule) {
    struct stat info {};
    const int result = ::stat(QFile::encodeName(path).constData(), &info);
    return judgeResult(result, info, rule);
}

}  // namespace kestro

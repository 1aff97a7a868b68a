#pragma once

#include "platform/path_trust.h"
#include "platform/window_directory.h"

#include <QString>

namespace kestro {

// Windows are local sockets in a per-user directory (mode 0700): $XDG_RUNTIME_DIR/kestro, or
// kestro-UID in the temporary folder (TMPDIR, else /tmp) without XDG_RUNTIME_DIR; named by
// the hex-encoded title, the process id and a counter; only the same user can reach them. A
// file whose socket no longer answers is a leftover of an ended copy, not a window.
class RealWindowDirectory : public WindowDirectory {
  public:
    RealWindowDirectory();  // directory from the environment
    explicit RealWindowDirectory(QString directory);

    std::unique_ptr<WindowRegistration> registerWindow(
        const QString& title, std::function<void()> onCloseRequest) override;
    QString findWindow(const QString& title) override;
    bool postClose(const QString& handle) override;

    const QString& directory() const { return directory_; }

    // Makes the directory (mode 0700) when it is missing, and judges it: only a directory of
    // the effective user that group and others cannot enter is used, never a link. Without
    // XDG_RUNTIME_DIR it lies in the shared temporary folder, where another user can make it
    // first; windows would then register nowhere, or in a folder that user controls.
    PathVerdict prepare();

    QString directory_;
    int counter_ = 0;
};

}  // namespace kestro

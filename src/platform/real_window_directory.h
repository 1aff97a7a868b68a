#pragma once

#include "platform/window_directory.h"

#include <QString>

namespace kestro {

// Windows are local sockets in a per-user directory (mode 0700) under XDG_RUNTIME_DIR, named by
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

  private:
    bool ensureDirectory();

    QString directory_;
    int counter_ = 0;
};

}  // namespace kestro

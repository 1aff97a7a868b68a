#pragma once

#include <QString>

namespace kestro {

enum class WindowStyle { NormalFocus = 1, MinimizedFocus = 2 };

// Starts a program described by a command line and returns at once. The command line is
// never handed to a shell.
class Launcher {
  public:
    virtual ~Launcher() = default;
    virtual void launch(const QString& commandLine, WindowStyle style) = 0;
};

}  // namespace kestro

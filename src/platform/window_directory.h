#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace kestro {

// Keeps a loaded window findable by its title while it lives.
class WindowRegistration {
  public:
    virtual ~WindowRegistration() = default;
};

// Finds the top-level windows of this user's running copies by title and asks them to close.
class WindowDirectory {
  public:
    virtual ~WindowDirectory() = default;

    // `onCloseRequest` runs on the event thread when another copy posts a close request; the
    // window must then close exactly as if its user had closed it.
    virtual std::unique_ptr<WindowRegistration> registerWindow(
        const QString& title, std::function<void()> onCloseRequest) = 0;

    // A handle of a live window with this title, or the empty text when there is none.
    virtual QString findWindow(const QString& title) = 0;

    // Posts a close request to the window; returns at once. False when it could not be posted.
    virtual bool postClose(const QString& handle) = 0;
};

}  // namespace kestro

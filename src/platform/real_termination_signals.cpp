#include "platform/real_termination_signals.h"

#include <QSocketNotifier>

#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestro {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

// The write end for the handler; -1 while no instance watches.
volatile std::sig_atomic_t gWriteEnd = -1;

extern "C" void onSignal(int signal) {
    const int fd = gWriteEnd;
    if (fd < 0)
        return;
    const auto byte = static_cast<unsigned char>(signal);
    // Async-signal-safe; a full pipe drops the request, which an earlier byte already carries.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
}

}  // namespace

RealTerminationSignals::RealTerminationSignals() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return;
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
}

RealTerminationSignals::~RealTerminationSignals() {
    if (onRequest_) {
        for (const int s : kSignals)
            std::signal(s, SIG_DFL);
    }
    gWriteEnd = -1;
    notifier_.reset();
    if (readEnd_ >= 0)
        ::close(readEnd_);
    if (writeEnd_ >= 0)
        ::close(writeEnd_);
}

void RealTerminationSignals::watch(std::function<void(int signal)> onRequest) {
    if (readEnd_ < 0)
        return;
    onRequest_ = std::move(onRequest);
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readPending(); });
    gWriteEnd = writeEnd_;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int s : kSignals)
        ::sigaction(s, &action, nullptr);
}

void RealTerminationSignals::readPending() {
    unsigned char bytes[16];
    const ssize_t n = ::read(readEnd_, bytes, sizeof bytes);
    for (ssize_t i = 0; i < n; ++i) {
        if (onRequest_)
            onRequest_(bytes[i]);
    }
}

}  // namespace kestro

#include "platform/real_termination_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

namespace kestro {

namespace {

// Written by the signal handler; -1 while no instance watches.
volatile std::sig_atomic_t gWriteEnd = -1;

void onTerminationSignal(int number) {
    const int savedErrno = errno;
    const int fd = gWriteEnd;
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(number);
        // Non-blocking: when the pair is full, requests are pending already and this one adds
        // nothing.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

const int RealTerminationSignals::kSignals[3] = {SIGTERM, SIGINT, SIGHUP};

RealTerminationSignals::RealTerminationSignals() = default;

RealTerminationSignals::~RealTerminationSignals() {
    if (writeEnd_ < 0)
        return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int number : kSignals)
        ::sigaction(number, &fallback, nullptr);
    gWriteEnd = -1;
    notifier_.reset();
    ::close(readEnd_);
    ::close(writeEnd_);
}

void RealTerminationSignals::watch(std::function<void(int signal)> onRequest) {
    onRequest_ = std::move(onRequest);
    if (writeEnd_ >= 0)
        return;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
        return;  // the default actions stay: a request still ends the program
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    gWriteEnd = writeEnd_;
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { readPending(); });

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume, so no caller has to expect EINTR because of this.
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals)
        ::sigaction(number, &action, nullptr);
}

void RealTerminationSignals::readPending() {
    unsigned char buffer[16];
    for (;;) {
        const ssize_t count = ::read(readEnd_, buffer, sizeof buffer);
        if (count <= 0)
            return;
        for (ssize_t i = 0; i < count; ++i) {
            if (onRequest_)
                onRequest_(buffer[i]);
        }
    }
}

}  // namespace kestro

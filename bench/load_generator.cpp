// Load generator for scripts/bench.sh. Binds LOCAL:PORT (the program answers every sender at
// the port both ends share) and talks to TARGET:PORT.
//
//   bench_load rtt   LOCAL TARGET PORT COUNT          "ping" -> "ready" one at a time;
//                                                      prints: median_us p99_us lost
//   bench_load flood LOCAL TARGET PORT COUNT WINDOW   COUNT pings, at most WINDOW unanswered;
//                                                      prints: answers_per_s answered lost
//   bench_load storm LOCAL TARGET PORT COUNT ENTRY    "connect:ENTRY", then after its first
//                                                      reply COUNT more as fast as possible;
//                                                      prints: seconds_sent replies_seen
//   bench_load alive LOCAL TARGET PORT MS             one "ping"; prints the ms to "ready"
//                                                      or "none" after MS
//   bench_load dial  LOCAL TARGET PORT ENTRY MS       "connect:ENTRY"; prints each reply as
//                                                      "SECONDS TEXT" until the final one or
//                                                      MS without a reply
//   bench_load watch LOCAL TARGET PORT MS             "watch" with a token ("verify:", then
//                                                      "bearer:TOKEN:watch"; a build without
//                                                      tokens gets the plain "watch"); prints
//                                                      each reply as "SECONDS TEXT" for MS,
//                                                      then "unwatch" the same way
//   bench_load amplify LOCAL TARGET PORT COUNT [TEXT] COUNT TEXT ("list" by default) from
//                                                      LOCAL, which stands for the victim of a
//                                                      forged sender (it answers nothing):
//                                                      counts what arrives at LOCAL until 1 s
//                                                      without a datagram; prints: bytes_sent
//                                                      bytes_received datagrams_received
//   bench_load ask   LOCAL TARGET PORT MS TEXT         sends TEXT once; prints
//                                                      "SECONDS_SENT SECONDS_ANSWERED ANSWER"
//                                                      or "SECONDS_SENT none" after MS
// SECONDS are of CLOCK_MONOTONIC, the clock other processes of the run stamp their events with.
// Every mode but amplify answers the server's "ping" with "ready", as a client does, without
// counting or printing it.
#include "udp.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Link {
    int fd;
    bench::Endpoint target;
    bool answersPings = true;

    void send(const std::string& text) const {
        sendto(fd, text.data(), text.size(), 0, target.get(), target.length);
    }
    // The next datagram within `timeoutMs`; false on time-out.
    bool receive(std::string& text, int timeoutMs) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::max<long>(
                0, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         deadline - Clock::now())
                                         .count()));
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            char buffer[65536];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            text.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (!answersPings || text != "ping")
                return true;
            sendto(fd, "ready", 5, 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
        }
    }
    // Waits for "ready", skipping other datagrams; false when none came within `timeoutMs`.
    bool awaitReady(int timeoutMs) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string text;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0 || !receive(text, static_cast<int>(left.count())))
                return false;
            if (text == "ready")
                return true;
        }
    }
};

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

int roundTrips(const Link& link, long count) {
    constexpr int kWarmUp = 200;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    long lost = 0;
    for (long i = 0; i < count + kWarmUp; ++i) {
        const auto start = Clock::now();
        link.send("ping");
        if (!link.awaitReady(1000)) {
            ++lost;
            continue;
        }
        if (i >= kWarmUp)
            samples.push_back(micros(Clock::now() - start));
    }
    if (samples.empty()) {
        std::printf("none none %ld\n", lost);
        return 1;
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1,
                                static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
    };
    std::printf("%.1f %.1f %ld\n", at(0.5), at(0.99), lost);
    return 0;
}

int flood(const Link& link, long count, long window) {
    long sent = 0;
    long answered = 0;
    long outstanding = 0;
    long lost = 0;
    const auto start = Clock::now();
    auto last = start;
    std::string text;
    while (answered + lost < count) {
        while (outstanding < window && sent < count) {
            link.send("ping");
            ++sent;
            ++outstanding;
        }
        if (!link.receive(text, 200)) {
            // Whatever is still unanswered after 200 ms counts as lost.
            lost += outstanding;
            outstanding = 0;
            continue;
        }
        if (text == "ready" && outstanding > 0) {
            ++answered;
            --outstanding;
            last = Clock::now();
        }
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    std::printf("%.0f %ld %ld\n", seconds > 0 ? static_cast<double>(answered) / seconds : 0.0,
                answered, lost);
    return 0;
}

int storm(const Link& link, long count, const std::string& entry) {
    const std::string request = "connect:" + entry;
    link.send(request);
    std::string text;
    long replies = 0;
    if (link.receive(text, 3000))
        ++replies;
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        link.send(request);
        while (link.receive(text, 0))
            ++replies;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    while (link.receive(text, 200))
        ++replies;
    std::printf("%.3f %ld\n", seconds, replies);
    return 0;
}

int alive(const Link& link, int timeoutMs) {
    std::string text;
    while (link.receive(text, 0)) {
    }
    const auto start = Clock::now();
    link.send("ping");
    if (!link.awaitReady(timeoutMs)) {
        std::printf("none\n");
        return 1;
    }
    std::printf("%.1f\n", micros(Clock::now() - start) / 1000.0);
    return 0;
}

// Seconds on CLOCK_MONOTONIC, which steady_clock is on Linux; shared by every process.
double monotonicSeconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

bool isFinalDialReply(const std::string& text) {
    if (text.rfind("status:", 0) != 0)
        return text.rfind("message:", 0) == 0 && text.find("already active") != std::string::npos;
    const std::string code = text.substr(7);
    return code == "8192" || code.empty() ||
           code.find_first_not_of("0123456789") != std::string::npos;
}

int dial(const Link& link, const std::string& entry, int quietMs) {
    link.send("connect:" + entry);
    std::string text;
    while (link.receive(text, quietMs)) {
        std::printf("%.6f %s\n", monotonicSeconds(), text.c_str());
        if (isFinalDialReply(text))
            return 0;
    }
    return 1;
}

int watch(const Link& link, int forMs) {
    // The token, when the server hands one out; an older build knows only the plain requests.
    std::string prefix;
    link.send("verify:");
    std::string text;
    if (link.receive(text, 300) && text.rfind("cookie:", 0) == 0)
        prefix = "bearer:" + text.substr(7) + ":";
    link.send(prefix + "watch");
    const auto deadline = Clock::now() + std::chrono::milliseconds(forMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        if (link.receive(text, static_cast<int>(left.count())))
            std::printf("%.6f %s\n", monotonicSeconds(), text.c_str());
        std::fflush(stdout);
    }
    link.send(prefix + "unwatch");
    return 0;
}

int amplify(Link link, long count, const std::string& request) {
    link.answersPings = false;
    // As much room as the kernel allows, so that what arrives is counted, not dropped.
    int room = 64 << 20;
    if (setsockopt(link.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(link.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    long sentBytes = 0;
    long receivedBytes = 0;
    long datagrams = 0;
    std::string text;
    for (long i = 0; i < count; ++i) {
        link.send(request);
        sentBytes += static_cast<long>(request.size());
        while (link.receive(text, 0)) {
            receivedBytes += static_cast<long>(text.size());
            ++datagrams;
        }
    }
    while (link.receive(text, 1000)) {
        receivedBytes += static_cast<long>(text.size());
        ++datagrams;
    }
    std::printf("%ld %ld %ld\n", sentBytes, receivedBytes, datagrams);
    return 0;
}

int ask(const Link& link, int timeoutMs, const std::string& request) {
    std::string text;
    while (link.receive(text, 0)) {
    }
    const double sent = monotonicSeconds();
    link.send(request);
    if (!link.receive(text, timeoutMs)) {
        std::printf("%.6f none\n", sent);
        return 1;
    }
    std::printf("%.6f %.6f %s\n", sent, monotonicSeconds(), text.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s rtt|flood|storm|alive|dial|watch|amplify|ask LOCAL TARGET "
                     "PORT ...\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::uint16_t port = bench::portArgument(argv[4]);
    const Link link{bench::boundSocket(argv[2], port), bench::endpoint(argv[3], port)};
    const long n = std::strtol(argv[5], nullptr, 10);
    if (mode == "rtt")
        return roundTrips(link, n);
    if (mode == "flood" && argc == 7)
        return flood(link, n, std::strtol(argv[6], nullptr, 10));
    if (mode == "storm" && argc == 7)
        return storm(link, n, argv[6]);
    if (mode == "alive")
        return alive(link, static_cast<int>(n));
    if (mode == "dial" && argc == 7)
        return dial(link, argv[5], static_cast<int>(std::strtol(argv[6], nullptr, 10)));
    if (mode == "watch")
        return watch(link, static_cast<int>(n));
    if (mode == "amplify")
        return amplify(link, n, argc >= 7 ? argv[6] : "list");
    if (mode == "ask" && argc == 7)
        return ask(link, static_cast<int>(n), argv[6]);
    std::fprintf(stderr, "unknown mode or missing argument: %s\n", argv[1]);
    return 2;
}

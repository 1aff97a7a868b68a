#pragma once

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <array>
#include <cstddef>
#include <cstdint>

// What every fuzz target shares: the libFuzzer entry point, a reader that cuts an input into
// fields, and the one application object that widgets need.

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kestro::fuzzing {

// The scenario of the targets that drive a whole program with datagrams: at most kMaxDatagrams
// per input, each delayed by a multiple of kDelayUnitMs, the run ending kIdleLimitMs after the
// last one; a phonebook of the simulated service with every kind of line, and four senders
// (on loopback and on the LAN, of both families).
constexpr int kMaxDatagrams = 64;
constexpr qint64 kDelayUnitMs = 250;
constexpr qint64 kIdleLimitMs = qint64{5} * 60 * 1000;

inline const QByteArray kPhonebook =
    "Office\n"
    "Home\t0@0,2@300,8192@1200\n"
    "Busy\t8192@0\t100000\n"
    "Dead\tnone\n"
    "Slow\t0@200000\n"
    "Flaky\t2@0,8192@500,gone@20000\n";

inline const std::array<QString, 4> kSenders{QStringLiteral("127.0.0.3"), QStringLiteral("::1"),
                                             QStringLiteral("192.168.0.7"),
                                             QStringLiteral("2001:db8:1::7")};

// Reads fields off the front of a fuzz input; past the end every field is empty or zero, so
// that any input, however short, is a complete case.
class ByteReader {
  public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool atEnd() const { return pos_ >= size_; }
    std::uint8_t byte() { return atEnd() ? 0 : data_[pos_++]; }
    QByteArray bytes(std::size_t count) {
        const std::size_t n = count < size_ - pos_ ? count : size_ - pos_;
        QByteArray out(reinterpret_cast<const char*>(data_ + pos_), static_cast<qsizetype>(n));
        pos_ += n;
        return out;
    }
    QByteArray rest() { return bytes(size_ - pos_); }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Windows of the fuzz targets draw offscreen, with a private runtime and configuration directory.
inline void prepareEnvironment() {
    static QTemporaryDir runtimeDir;
    static QTemporaryDir configDir;
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", configDir.path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The application object for targets that make windows. Under libFuzzer it is made on first
// use and kept for the whole run; the replay driver makes its own first.
inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "kestro-fuzz";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance())
        return;
    prepareEnvironment();
    static QApplication app(argc, argv);
}

}  // namespace kestro::fuzzing

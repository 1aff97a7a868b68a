#pragma once

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

// What every fuzz target shares: the libFuzzer entry point, a reader that cuts an input into
// fields, and the one application object that widgets need.

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kestro::fuzzing {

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

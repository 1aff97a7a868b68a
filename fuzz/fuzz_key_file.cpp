// The key file reader: any bytes a user or an attacker with write access to the file could leave
// there. A key it accepts must be written back by keyFileText and read back the same.
#include "secure/key_file.h"

#include <cstddef>
#include <cstdint>

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<PresharedKey> key = parseKeyText(text);
    if (key) {
        const std::optional<PresharedKey> again = parseKeyText(keyFileText(*key));
        if (!again || again->identity != key->identity || again->key != key->key ||
            key->key.size() != kKeyBytes)
            __builtin_trap();
    }
    return 0;
}

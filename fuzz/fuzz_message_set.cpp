// The head classification and the payload cut of a received datagram.
#include "client/status_display.h"
#include "core/program.h"
#include "fuzz_support.h"
#include "wire/message_set.h"

#include <cstdlib>

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ByteReader in(data, size);
    const int from = int{in.byte()} - 128;  // either side of the text
    const QByteArray wire = in.rest();

    // Latin-1 carries every byte and gives it back unchanged.
    const QString text = fromWire(wire);
    if (toWire(text) != wire)
        std::abort();

    if (headOf(text).size() > kHeadLength)
        std::abort();
    if (payloadFrom(text, from).size() > kMaxPayload)
        std::abort();

    const QString rest = payloadFrom(text, 8);
    const std::optional<quint32> code = stateCode(rest);
    // A code comes only from digits, and reads back as the same number.
    if (code &&
        (!isNumericRest(rest) || QString::number(*code).toULongLong() != rest.toULongLong()))
        std::abort();
    return 0;
}

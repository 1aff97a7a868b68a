// The command line: any text the user or a launcher hands over.
#include "fuzz_support.h"
#include "startup/command_line.h"

#include <cstdlib>

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ByteReader in(data, size);
    const qint32 start = qint32{in.byte()} - 128;  // either side of the text
    const qint32 end = qint32{in.byte()} - 128;
    const QString text = QString::fromLocal8Bit(in.rest());

    const Request request = parseCommandLine(text);
    // A request that goes on has a first parameter and no third one.
    if (request.problem == Request::Problem::None &&
        (request.first.isEmpty() || !request.third.isEmpty())) {
        std::abort();
    }
    // A client that goes on names its server.
    const bool client =
        request.mode() != Request::Mode::Server && request.mode() != Request::Mode::Close;
    if (request.problem == Request::Problem::None && client && request.host.isEmpty())
        std::abort();

    // The tokenizer ends: every call moves on or reports the end with 0.
    qint32 position = 1;
    for (int i = 0; i < 4; ++i)
        (void)getNextToken(position, text, QStringLiteral("/"));

    const QString between = getBetween(text, start, end);
    if (between.size() > text.size())
        std::abort();
    (void)trimSpaces(text);
    return 0;
}

// The client's display of "status:" replies: lower label, picture and automatic close.
//
// Input: one byte of flags (bit 0: AutoClose set, bit 1: German), then the rests of up to 16
// replies, separated by NUL bytes.
#include "client/status_display.h"
#include "core/catalogue.h"
#include "fakes/fake_runtime.h"
#include "fakes/wired_program.h"
#include "fuzz_support.h"
#include "wire/message_set.h"

using namespace kestro;
using namespace kestro::testing;

namespace {
constexpr int kMaxReplies = 16;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ensureApplication();
    fuzzing::ByteReader in(data, size);
    const std::uint8_t flags = in.byte();
    const bool english = (flags & 2) == 0;

    FakeRuntime fake;
    fake.settings.values[QStringLiteral("Kestro/Settings/AutoClose")] =
        (flags & 1) ? QStringLiteral("1") : QStringLiteral("0");
    WiredClient program(fake.runtime());
    program.isEnglish = english;
    program.msg = loadMessages(english);
    program.statusWindow();
    fake.network.bound = true;
    bool unloaded = false;
    program.onStatusWindowUnloaded = [&unloaded] { unloaded = true; };

    const QList<QByteArray> rests = in.rest().split('\0');
    for (qsizetype i = 0; i < rests.size() && i < kMaxReplies && !unloaded; ++i) {
        try {
            showStatus(program, kStatusPrefix + fromWire(rests.at(i)));
        } catch (const ProgramEnded&) {
            return 0;
        }
    }
    return 0;
}

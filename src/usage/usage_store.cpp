/*
 * Maps session endings to their stored codes and back through one shared table, so that both
 * directions agree.
 */
#include "usage/usage_store.h"

#include <array>
#include <utility>

namespace kestro {

namespace {
// Open has no row: usageEndingCode() then falls through to an empty string, and no code reads back
// as Open.
const std::array<std::pair<UsageEnding, const char*>, 5> kEndingCodes{{
    {UsageEnding::Request, "request"},
    {UsageEnding::Idle, "idle"},
    {UsageEnding::Dropped, "dropped"},
    {UsageEnding::Failed, "failed"},
    {UsageEnding::Stopped, "stopped"},
}};
}  // namespace

QString usageEndingCode(UsageEnding ending) {
    for (const auto& [value, code] : kEndingCodes) {
        if (value == ending)
            return QString::fromLatin1(code);
    }
    return {};
}

std::optional<UsageEnding> usageEndingFromCode(const QString& code) {
    for (const auto& [value, text] : kEndingCodes) {
        if (code == QLatin1StringView(text))
            return value;
    }
    return std::nullopt;
}

}  // namespace kestro

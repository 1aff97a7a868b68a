/*
 * Answers name lookups through the fake clock. The posted answer and the returned handle share one
 * LookupState, and whichever comes first clears alive: a late answer then does nothing, and a
 * handle destroyed while alive still holds counts as abandoned.
 */
#include "fakes/fake_host_resolver.h"

namespace kestro::testing {

namespace {

// Shared with the posted answer, which runs only while the handle lives.
struct LookupState {
    bool alive = true;
};

class FakeHostLookup : public HostLookup {
  public:
    FakeHostLookup(std::shared_ptr<LookupState> state, int& abandoned)
        : state_(std::move(state)), abandoned_(abandoned) {}
    ~FakeHostLookup() override {
        if (state_->alive)
            ++abandoned_;
        state_->alive = false;
    }

  private:
    std::shared_ptr<LookupState> state_;
    int& abandoned_;
};

}  // namespace

std::unique_ptr<HostLookup> FakeHostResolver::lookUp(
    const QString& name, std::function<void(const std::vector<QHostAddress>&)> done) {
    asked << name;
    std::vector<QHostAddress> addresses;
    for (const QString& text : names.value(name))
        addresses.emplace_back(text);
    auto state = std::make_shared<LookupState>();
    time_.post(answerAfterMs, [state, addresses, done = std::move(done)] {
        if (!state->alive)
            return;
        // Cleared before the callback, so that a callback which destroys its own handle does not
        // count as abandoning the lookup.
        state->alive = false;
        done(addresses);
    });
    return std::make_unique<FakeHostLookup>(state, abandoned);
}

}  // namespace kestro::testing

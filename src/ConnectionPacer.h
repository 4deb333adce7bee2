#ifndef QUILLON_CONNECTION_PACER_H
#define QUILLON_CONNECTION_PACER_H

#include <chrono>

namespace Korvane {

// New connections to one service, as a bucket of tokens: each second earns
// the bound's worth, up to BURST_SECONDS' worth kept, and each connection
// opened spends one. A connection libcurl opens on its own, to send a
// transfer again, spends one as well, so the bucket may run into a debt that
// the seconds after pay back, of at most BURST_SECONDS' worth: a service that
// had the worker open many at once is not shut out for long once it behaves.
// A bound of 0 or less is none.
class ConnectionPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr long BURST_SECONDS = 4;

    // Another bound starts with a full bucket.
    void Follow(long nPerSecond);
    // Another service starts with a full bucket too.
    void Forget();
    void NoteOpened(Clock::time_point now);
    // Whether a connection may be opened now; whether the bucket owes none.
    bool MayOpen(Clock::time_point now);
    bool OwesNothing(Clock::time_point now);

private:
    double Burst() const;
    void EarnUntil(Clock::time_point now);

    long m_nPerSecond = 0;
    double m_dTokens = 0;
    // Never yet: the first look fills the bucket.
    Clock::time_point m_EarnedUntil{};
};

}  // namespace Korvane

#endif

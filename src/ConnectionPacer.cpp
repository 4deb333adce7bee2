/*
 * A token bucket that paces new connections: time earns tokens up to a burst, each noted opening
 * spends one even when none is left, and MayOpen and OwesNothing earn up to now before they
 * compare.
 */
#include "ConnectionPacer.h"

#include <algorithm>

namespace Korvane {

void ConnectionPacer::Follow(long nPerSecond) {
    if (nPerSecond != m_nPerSecond) {
        m_nPerSecond = nPerSecond;
        Forget();
    }
}

void ConnectionPacer::Forget() {
    // Not an empty bucket: the cleared time makes the next EarnUntil fill it to a full burst.
    m_dTokens = 0;
    m_EarnedUntil = Clock::time_point{};
}

void ConnectionPacer::NoteOpened(Clock::time_point now) {
    EarnUntil(now);
    // Debt stops at one burst, so MayOpen agrees again after at most (Burst() + 1) / m_nPerSecond
    // quiet seconds.
    m_dTokens = std::max(-Burst(), m_dTokens - 1);
}

bool ConnectionPacer::MayOpen(Clock::time_point now) {
    if (m_nPerSecond <= 0) {
        return true;
    }
    EarnUntil(now);
    return m_dTokens >= 1;
}

bool ConnectionPacer::OwesNothing(Clock::time_point now) {
    if (m_nPerSecond <= 0) {
        return true;
    }
    EarnUntil(now);
    return m_dTokens >= 0;
}

double ConnectionPacer::Burst() const {
    return std::max(1.0, static_cast<double>(m_nPerSecond) * BURST_SECONDS);
}

void ConnectionPacer::EarnUntil(Clock::time_point now) {
    if (m_nPerSecond <= 0) {
        return;
    }
    if (m_EarnedUntil == Clock::time_point{}) {
        m_dTokens = Burst();
    } else if (now > m_EarnedUntil) {
        const double dSeconds = std::chrono::duration<double>(now - m_EarnedUntil).count();
        m_dTokens = std::min(Burst(), m_dTokens + dSeconds * static_cast<double>(m_nPerSecond));
    } else {
        // An earlier time must not move m_EarnedUntil back, or the same span would earn twice.
        return;
    }
    m_EarnedUntil = now;
}

}  // namespace Korvane

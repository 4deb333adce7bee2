#include "WorkerCounters.h"

#include <algorithm>
#include <cmath>

namespace Korvane {

// Bucket 4e + s, for e of at least 1, holds values whose highest bit is bit
// e + 1 and whose next two bits are s; values below 4 have buckets of their own.
size_t LatencyWindow::BucketOf(int64_t nMicros) {
    if (nMicros < 4) {
        return static_cast<size_t>(std::max<int64_t>(0, nMicros));
    }
    const auto nValue = static_cast<uint64_t>(nMicros);
    size_t nHighBit = 0;
    while ((nValue >> (nHighBit + 1)) != 0) {
        ++nHighBit;
    }
    const size_t nBucket = 4 * (nHighBit - 1) + ((nValue >> (nHighBit - 2)) & 3);
    return std::min(nBucket, BUCKETS - 1);
}

int64_t LatencyWindow::UpperBoundOf(size_t nBucket) {
    if (nBucket < 4) {
        return static_cast<int64_t>(nBucket);
    }
    const size_t nHighBit = nBucket / 4 + 1;
    const uint64_t nLow = (4 + nBucket % 4) << (nHighBit - 2);
    return static_cast<int64_t>(nLow + (uint64_t{1} << (nHighBit - 2)) - 1);
}

void LatencyWindow::Rotate(WorkerClock::time_point now) {
    if (now - m_NewerSince < WINDOW_HALF) {
        return;
    }
    m_Older = now - m_NewerSince < 2 * WINDOW_HALF ? m_Newer : Histogram();
    m_Newer = Histogram();
    m_NewerSince = now;
}

void LatencyWindow::Add(std::chrono::microseconds taken, WorkerClock::time_point now) {
    Rotate(now);
    const int64_t nMicros = std::max<int64_t>(0, taken.count());
    ++m_Newer.m_nCounts[BucketOf(nMicros)];
    ++m_Newer.m_nSamples;
    m_Newer.m_nMaxMicros = std::max(m_Newer.m_nMaxMicros, nMicros);
}

// The bound of the first bucket at which dShare of the samples are counted,
// never above the largest sample.
int64_t LatencyWindow::Percentile(double dShare, const Histogram& older, const Histogram& newer) {
    const uint64_t nSamples = older.m_nSamples + newer.m_nSamples;
    const auto nRank = static_cast<uint64_t>(std::ceil(dShare * static_cast<double>(nSamples)));
    const int64_t nMax = std::max(older.m_nMaxMicros, newer.m_nMaxMicros);
    uint64_t nCounted = 0;
    for (size_t nBucket = 0; nBucket < BUCKETS; ++nBucket) {
        nCounted += older.m_nCounts[nBucket] + newer.m_nCounts[nBucket];
        if (nCounted >= nRank) {
            return std::min(UpperBoundOf(nBucket), nMax);
        }
    }
    return nMax;
}

// What has aged out by now is left out, though only Add drops it.
LatencyWindow::Figures LatencyWindow::Read(WorkerClock::time_point now) const {
    const Histogram none;
    const WorkerClock::duration newerAge = now - m_NewerSince;
    const Histogram& older = newerAge < WINDOW_HALF ? m_Older : none;
    const Histogram& newer = newerAge < 2 * WINDOW_HALF ? m_Newer : none;
    Figures figures;
    figures.m_nSamples = older.m_nSamples + newer.m_nSamples;
    if (figures.m_nSamples == 0) {
        return figures;
    }
    figures.m_P50 = std::chrono::microseconds(Percentile(0.50, older, newer));
    figures.m_P99 = std::chrono::microseconds(Percentile(0.99, older, newer));
    figures.m_Max = std::chrono::microseconds(std::max(older.m_nMaxMicros, newer.m_nMaxMicros));
    return figures;
}

}  // namespace Korvane

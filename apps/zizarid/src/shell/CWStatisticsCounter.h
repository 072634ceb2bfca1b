#pragma once
/// Count, extremes, average and population deviation of a series of values (round-trip times).
/// A plain value: the storage that owns it makes updates and reads safe across threads.

#include <cstdint>
#include <limits>

class CWStatisticsCounter
{
public:
    void addValue(double value);

    std::uint32_t count() const { return mCount; }
    /// +infinity while empty.
    double min() const { return mMin; }
    /// -infinity while empty.
    double max() const { return mMax; }
    /// Sum over count: not-a-number while empty.
    double average() const;
    /// The population deviation: not-a-number while empty, otherwise never negative or NaN.
    double standardDeviation() const;

private:
    std::uint32_t mCount = 0;
    double mMin = std::numeric_limits<double>::infinity();
    double mMax = -std::numeric_limits<double>::infinity();
    double mSum = 0.0;
    // Running mean and sum of squared distances from it (Welford): the textbook
    // "sum of squares minus square of sum" cancels to a tiny negative for equal values.
    double mMean = 0.0;
    double mSquaredDistanceSum = 0.0;
};

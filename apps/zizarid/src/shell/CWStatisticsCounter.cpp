/*
 * Accumulates a series in constant space, without keeping the values.
 */
#include "shell/CWStatisticsCounter.h"

#include <algorithm>
#include <cmath>

void CWStatisticsCounter::addValue(double value)
{
    ++mCount;
    mMin = std::min(mMin, value);
    mMax = std::max(mMax, value);
    mSum += value;
    // The mean must move between the two uses of `delta`: for 2 then 4, delta is 2, the mean
    // becomes 3, and 2 * (4 - 3) adds 2, giving a deviation of 1.
    const double delta = value - mMean;
    mMean += delta / mCount;
    mSquaredDistanceSum += delta * (value - mMean);
}

double CWStatisticsCounter::average() const
{
    if (mCount == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return mSum / mCount;
}

double CWStatisticsCounter::standardDeviation() const
{
    if (mCount == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(std::max(0.0, mSquaredDistanceSum / mCount));
}

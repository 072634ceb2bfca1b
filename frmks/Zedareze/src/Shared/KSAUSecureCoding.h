#pragma once
/// The class-wide switch each value class that crosses to the host services answers: whether it
/// is coded securely (on from the start).

#include <atomic>

template <class Value>
class KSAUSecureCoding
{
public:
    static bool supportsSecureCoding() { return s_supportsSecureCoding.load(); }
    static void setSupportsSecureCoding(bool supports) { s_supportsSecureCoding.store(supports); }

private:
    static inline std::atomic<bool> s_supportsSecureCoding{true};
};

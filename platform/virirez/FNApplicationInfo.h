#pragma once
/// Facts about this computer and application.

#include <QString>

class FNApplicationInfo
{
public:
    /// This computer's host name.
    static QString machineName();
};

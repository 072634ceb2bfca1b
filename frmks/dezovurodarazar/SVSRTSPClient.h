/*
 * Holds seven strings that describe a sender, with no checks and no locking. SVSRTSPConnection
 * fills a new object from the kept ANNOUNCE during SETUP and then hands it to its owner.
 */
#pragma once
/// Who the sender of a session is, as its ANNOUNCE tells.

#include <QString>

class SVSRTSPClient
{
public:
    // The getters return references into the object, so they must not outlive it, and a later
    // setter changes what they show.
    const QString &activeRemoteID() const { return mActiveRemoteID; }
    const QString &appleClientName() const { return mAppleClientName; }
    const QString &clientComputerName() const { return mClientComputerName; }
    const QString &clientInstanceIdentifier() const { return mClientInstanceIdentifier; }
    const QString &dacpID() const { return mDACPID; }
    const QString &URI() const { return mURI; }
    const QString &userAgent() const { return mUserAgent; }
    void setActiveRemoteID(const QString &value) { mActiveRemoteID = value; }
    void setAppleClientName(const QString &value) { mAppleClientName = value; }
    void setClientComputerName(const QString &value) { mClientComputerName = value; }
    void setClientInstanceIdentifier(const QString &value) { mClientInstanceIdentifier = value; }
    void setDacpID(const QString &value) { mDACPID = value; }
    void setURI(const QString &value) { mURI = value; }
    void setUserAgent(const QString &value) { mUserAgent = value; }

    /// All seven fields equal; two missing values count as equal.
    bool isEqualToClient(const SVSRTSPClient &other) const
    {
        // The comparison is exact, letter case included. A null and an empty QString compare
        // equal, so a header sent without a value equals one not sent.
        return mActiveRemoteID == other.mActiveRemoteID && mAppleClientName == other.mAppleClientName
            && mClientComputerName == other.mClientComputerName && mClientInstanceIdentifier == other.mClientInstanceIdentifier
            && mDACPID == other.mDACPID && mURI == other.mURI && mUserAgent == other.mUserAgent;
    }

private:
    QString mActiveRemoteID;
    QString mAppleClientName;
    QString mClientComputerName;
    QString mClientInstanceIdentifier;
    QString mDACPID;
    QString mURI;
    QString mUserAgent;
};

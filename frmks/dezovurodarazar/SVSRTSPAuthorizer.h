#pragma once
/// HTTP Digest authentication (realm "raop", MD5) for a password-protected receiver, one per
/// RTSP connection. A response is accepted only for a nonce this authoriser issued and that has
/// not expired; the expected response is compared in constant time and in either hex case.

#include "dezovurodarazar/SVSRTSPRequest.h"

#include <QMap>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>

class SVSRTSPAuthorizer
{
public:
    /// How long an issued nonce is accepted.
    static constexpr std::chrono::seconds kNonceLifetime{300};
    /// How many issued nonces are remembered; the oldest goes first.
    static constexpr size_t kMaxNonces = 16;

    /// Null: no password, every request is authorised.
    void setPassword(const QString &password) { mPassword = password; }
    bool hasPassword() const { return !mPassword.isNull(); }

    bool isAuthorizedWithRequest(const SVSRTSPRequest &request);
    /// {"WWW-Authenticate": Digest realm="raop", nonce="…"} with a fresh nonce; empty without a
    /// password.
    QMap<QString, QString> generateUnauthorizedHeaders();

    /// MD5 of the UTF-8 text as 32 upper-case hex characters.
    static QString md5Hex(const QString &text);

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    /// The clock nonce lifetimes are measured on (the steady clock unless a test gives its own).
    void setClock(Clock clock) { mClock = std::move(clock); }

private:
    struct IssuedNonce
    {
        QString nonce;
        std::chrono::steady_clock::time_point expires;
    };
    QString _generateNonce();
    bool _isAuthGood(const SVSRTSPRequest &request);
    bool _isNonceIssued(const QString &nonce);

    QString mPassword;
    std::deque<IssuedNonce> mNonces;
    Clock mClock = [] { return std::chrono::steady_clock::now(); };
};

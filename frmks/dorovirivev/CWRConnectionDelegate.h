#pragma once
/// The Dodovevazu endpoint over a Vadedeza connection: a short text handshake, then length-prefixed
/// JSON dictionaries in both directions.
///
/// Wire format (both directions): the protocol line "com.rizudoza.protocol.dodovevazuremote\n",
/// the version line "majorversion=1,minorversion=<n>\n", then, once the peer's two lines are
/// checked, "OK\n" (a side that refuses sends a text beginning with "ERROR\n", or closes). Then
/// frames back to back: the body's byte count in ASCII decimal digits, ";", and exactly that many
/// bytes of one JSON object. Both sides send their two lines as soon as they can write; a side
/// starts messaging once it has sent its own "OK\n" and received the peer's.
///
/// This endpoint reads frames of 1 to 7 digits and 1 to 5,000,000 bytes, and an introduction line
/// of up to 1,000,000 bytes. Every receive error closes the connection and posts the delegate's
/// error notification; the subclass adds the requests and replies.
///
/// A body of `kBackgroundParseLength` bytes or more is parsed on a worker thread (megabytes of JSON
/// take tens of milliseconds, which the thread that runs the windows does not have); what arrives
/// meanwhile waits its turn, so messages still reach the subclass in order, on this thread.

#include "dorovirivev/DodovevazuVocabulary.h" // CWRConnectionDelegateErrorDomain
#include "vadedeza/HWConnection.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

enum CWRConnectionDelegateErrorCode : qint64 {
    CWRErrorNotInMessagingMode = 1,
    CWRErrorEmptyMessage = 2,
    CWRErrorJSONException = 3,
    CWRErrorIntroduction = 4,
    CWRErrorMessage = 5,
};

/// An error of `CWRConnectionDelegateErrorDomain` with the description as its localized description.
Error CWRError(qint64 code, const QString &description);

/// The debug channel of the remote-control protocol.
inline const QString CWRDebugChannelName = QStringLiteral("CWR");
#define CWR_DEBUG(...) FN_DEBUG_LOG(CWRDebugChannelName, __VA_ARGS__)

inline const QByteArray CWRProtocolLine = QByteArrayLiteral("com.rizudoza.protocol.dodovevazuremote\n");

class CWRConnectionDelegate : public HWConnectionDelegate
{
public:
    /// Where a line end is looked for in the introduction, and how much may be buffered without one.
    static constexpr qsizetype kIntroductionSearchLength = 5'000'000;
    static constexpr qsizetype kMaximumIntroductionLength = 1'000'000;
    /// Frame limits of this endpoint.
    static constexpr qsizetype kMaximumPrefaceLength = 8; // 7 digits and ";"
    static constexpr qint64 kMaximumMessageLength = 5'000'000;
    static constexpr qint64 kMaximumVersion = 2'147'483'646;
    static constexpr qint64 kBackgroundParseLength = 256 * 1024;
    /// What may arrive while a body is parsed away; a peer that sends more is not a peer to wait for.
    static constexpr qsizetype kMaximumBufferedWhileParsing = 2 * kMaximumMessageLength + kMaximumPrefaceLength;

    CWRConnectionDelegate() = default;
    ~CWRConnectionDelegate() override;

    enum ReadStatus : qint32 {
        CWRReadStatusExpectingProtocol = 0,
        CWRReadStatusExpectingVersion = 1,
        CWRReadStatusExpectingAcknowledgement = 2,
        CWRReadStatusAcknowledged = 3,
    };
    enum WriteStatus : qint32 {
        CWRWriteStatusNothingSent = 0,
        CWRWriteStatusIntroductionSent = 2,
        CWRWriteStatusAcknowledgementSent = 3,
    };

    /// Frames and sends one dictionary. Error 1 before messaging starts, 2 for an empty dictionary
    /// or an empty encoding, or the JSON writer's error; nothing is sent then.
    ErrorOr sendCWRMessage(const QVariantMap &dictionary);
    /// Called once, when messaging starts.
    virtual void readyToSendCWRMessages();
    /// Called for every received dictionary, in order.
    virtual void didReceiveCWRMessage(const QVariantMap &message);
    /// The minor version this side announces.
    virtual qint64 localMinorVersion() const { return 5; }

    qint64 remoteMajorVersion() const { return m_remoteMajorVersion; }
    qint64 remoteMinorVersion() const { return m_remoteMinorVersion; }
    bool isInMessagingMode() const { return m_isInMessagingMode; }
    qint32 readStatus() const { return m_readStatus; }
    qint32 writeStatus() const { return m_writeStatus; }
    /// What the receive buffer holds in memory: an unfinished introduction or frame, and the room
    /// kept for it. A server that serves many peers bounds the sum of these.
    qsizetype heldByteCount() const { return m_data.capacity(); }
    /// Lets go of what was received and not yet read, for a connection that reads no more.
    void discardReceivedBytes() { m_data = QByteArray(); }
    /// The most the receive buffer has held at once, so far.
    qsizetype mostHeldByteCount() const { return m_mostHeld; }

    void connectionWriteStreamEventOpenCompleted(KS_HWConnection *connection) override;
    void connectionReadStreamEventHasBytesAvailable(KS_HWConnection *connection, const char *bytes,
                                                    qint64 length) override;

private:
    /// One step of parsing; `progressed` false means: wait for more bytes.
    ErrorOr parseIntroduction(bool *progressed);
    ErrorOr parseVersionLine(const QByteArray &line);
    ErrorOr parseMessage(bool *progressed);
    /// Parses what is buffered, as far as it goes; an error closes the connection.
    void parseBuffered();
    /// Hands a parsed body to the subclass; the error of a body that is no dictionary.
    ErrorOr deliverParsed(const QVariant &object, const Error &parseError, const QByteArray &excerpt);
    void parseAway(QByteArray body);
    void sendAcknowledgement();
    void startMessaging();
    /// The connection is closing or closed: nothing more is parsed.
    bool isClosing() const;
    /// Gives back the room a large frame left behind once it is read.
    void releaseSlack();

    QByteArray m_data;
    qsizetype m_mostHeld = 0;
    /// A body is being parsed on a worker thread.
    bool m_isParsingAway = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_isInMessagingMode = false;
    qint64 m_remoteMajorVersion = 0;
    qint64 m_remoteMinorVersion = 0;
    qint32 m_readStatus = CWRReadStatusExpectingProtocol;
    qint32 m_writeStatus = CWRWriteStatusNothingSent;
};

#pragma once
/// Cuts RTSP replies out of the bytes a session reads. The end of a reply's head and the length
/// of its body are found once, as the bytes arrive; after that only the byte count is compared,
/// so a large reply read in small pieces costs its length, not its length times the pieces.
/// Bytes beyond the reply (the start of the next one) stay for the next reply.

#include <QByteArray>

class CWRTSPReplyReader
{
public:
    enum class Progress
    {
        /// More bytes are needed.
        Incomplete,
        /// A whole reply is there to take.
        Complete,
        /// The head or the announced body is beyond the bounds: the stream cannot be followed.
        TooLarge,
    };

    /// The bounds: the head with its blank line, and the body its Content-Length announces.
    CWRTSPReplyReader(qsizetype maximumHeadLength, qsizetype maximumBodyLength);

    /// Adds bytes as read from the stream (plain text, after any decryption).
    void append(const char *bytes, qsizetype length);
    void append(const QByteArray &bytes) { append(bytes.constData(), bytes.size()); }

    /// What the bytes at the start hold.
    Progress progress() const { return mProgress; }
    /// No byte of a reply yet.
    bool isEmpty() const { return mBuffer.isEmpty(); }

    /// The first whole reply: its head and exactly the body it announces (all the head, when it
    /// announces none or does not parse: parsing then says what is wrong with it). Requires
    /// `Complete`.
    QByteArray takeReply();

    /// Forgets every byte: a new connection, or a stream that can no longer be followed.
    void reset();

private:
    void _advance();

    qsizetype mMaximumHeadLength;
    qsizetype mMaximumBodyLength;
    QByteArray mBuffer;
    // Where the search for the end of the head goes on: the bytes before it hold none.
    qsizetype mSearchFrom = 0;
    // The head with its blank line, once found; -1 before.
    qsizetype mHeadLength = -1;
    qsizetype mBodyLength = 0;
    Progress mProgress = Progress::Incomplete;
};

#include "engine/CWRTSPReplyReader.h"

#include "engine/CWRTSPResponse.h"
#include "foundation/Assert.h"

#include <algorithm>
#include <utility>

namespace {

constexpr QByteArrayView kHeadEnd("\r\n\r\n");

/// The body length a reply's head announces; 0 when it announces none, or none that makes sense,
/// or the head does not parse (parsing the whole reply then reports that).
qsizetype announcedBodyLength(const QByteArray &head)
{
    CWRTSPResponse response(head);
    if (response.parse())
        return 0;
    bool ok = false;
    const qlonglong length = response.headerForKey(QStringLiteral("Content-Length")).trimmed().toLongLong(&ok);
    return ok && length > 0 ? qsizetype(length) : 0;
}

} // namespace

CWRTSPReplyReader::CWRTSPReplyReader(qsizetype maximumHeadLength, qsizetype maximumBodyLength)
    : mMaximumHeadLength(maximumHeadLength), mMaximumBodyLength(maximumBodyLength)
{
}

void CWRTSPReplyReader::append(const char *bytes, qsizetype length)
{
    if (length <= 0)
        return;
    mBuffer.append(bytes, length);
    _advance();
}

void CWRTSPReplyReader::_advance()
{
    if (mProgress == Progress::TooLarge)
        return;
    if (mHeadLength < 0) {
        const qsizetype end = mBuffer.indexOf(kHeadEnd, mSearchFrom);
        if (end < 0) {
            // The blank line may straddle this piece and the next.
            mSearchFrom = std::max<qsizetype>(0, mBuffer.size() - (kHeadEnd.size() - 1));
            mProgress = mBuffer.size() > mMaximumHeadLength ? Progress::TooLarge : Progress::Incomplete;
            return;
        }
        if (end + kHeadEnd.size() > mMaximumHeadLength) {
            mProgress = Progress::TooLarge;
            return;
        }
        mHeadLength = end + kHeadEnd.size();
        mBodyLength = announcedBodyLength(mBuffer.left(mHeadLength));
        if (mBodyLength > mMaximumBodyLength) {
            mProgress = Progress::TooLarge;
            return;
        }
        // One allocation for the whole reply instead of one for every doubling on the way.
        mBuffer.reserve(mHeadLength + mBodyLength);
    }
    mProgress = mBuffer.size() - mHeadLength >= mBodyLength ? Progress::Complete : Progress::Incomplete;
}

QByteArray CWRTSPReplyReader::takeReply()
{
    FN_ASSERT(mProgress == Progress::Complete, "no whole reply to take");
    const qsizetype length = mHeadLength + mBodyLength;
    QByteArray reply;
    if (length == mBuffer.size()) {
        reply = std::exchange(mBuffer, QByteArray()); // the usual case: nothing follows, nothing copied
    } else {
        reply = mBuffer.left(length);
        mBuffer.remove(0, length);
    }
    mSearchFrom = 0;
    mHeadLength = -1;
    mBodyLength = 0;
    mProgress = Progress::Incomplete;
    if (!mBuffer.isEmpty())
        _advance();
    return reply;
}

void CWRTSPReplyReader::reset()
{
    mBuffer.clear();
    mSearchFrom = 0;
    mHeadLength = -1;
    mBodyLength = 0;
    mProgress = Progress::Incomplete;
}

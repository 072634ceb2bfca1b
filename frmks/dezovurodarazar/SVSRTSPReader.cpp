#include "dezovurodarazar/SVSRTSPReader.h"

#include "dezovurodarazar/SVSConnectionError.h"

namespace {

std::chrono::steady_clock::time_point secondsFromNow(double seconds)
{
    return std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

SVSRTSPReader::SVSRTSPReader(int descriptor, std::shared_ptr<SVSSocketCloseSignaler> closeSignaler)
    : mLineReader(descriptor, std::move(closeSignaler))
{
    mLineReader.setDeadline(secondsFromNow(kRequestTimeout));
}

std::shared_ptr<SVSRTSPRequest> SVSRTSPReader::readRequestError(Error *error)
{
    // Between requests a sender may be quiet as long as it likes; once one begins, it must end.
    if (mReadOne) {
        if (!mLineReader.waitForBytes(error))
            return nullptr;
        mLineReader.setDeadline(secondsFromNow(kRequestTimeout));
    }
    mReadOne = true;
    const QStringList lines = _readRequestLinesError(error);
    if (lines.isEmpty())
        return nullptr;
    return _requestFromLines(lines, error);
}

QStringList SVSRTSPReader::_readRequestLinesError(Error *error)
{
    QStringList lines;
    qsizetype characters = 0;
    while (characters < kMaxHeaderCharacters) {
        const auto line = mLineReader.readLineError(error);
        if (!line)
            break;
        // Blank lines before a request line are stray line ends (some senders send one after a
        // body), not an empty request.
        if (line->isEmpty()) {
            if (lines.isEmpty())
                continue;
            break;
        }
        lines.append(*line);
        characters += line->size();
    }
    return lines;
}

qsizetype SVSRTSPReader::contentLengthFromHeader(const QString &value)
{
    // Digits only and few enough of them that the value cannot overflow before the cap check.
    if (value.isEmpty() || value.size() > 9)
        return -1;
    for (QChar c : value)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    const qsizetype length = value.toLongLong();
    return length <= kMaxBodyBytes ? length : -1;
}

std::shared_ptr<SVSRTSPRequest> SVSRTSPReader::_requestFromLines(const QStringList &lines, Error *error)
{
    auto request = SVSRTSPRequest::requestWithLines(lines);
    if (!request) {
        if (error)
            *error = SVSConnectionError(SVSConnectionErrorBadRequest);
        return nullptr;
    }
    if (!request->hasHeader(QStringLiteral("Content-Length")))
        return request;
    const qsizetype length = contentLengthFromHeader(request->stringForHeader(QStringLiteral("Content-Length")));
    if (length < 0) {
        // The body's end is unknown, so nothing after these lines can be read as a request.
        mBroken = true;
        if (error)
            *error = SVSConnectionError(SVSConnectionErrorBadRequest);
        return nullptr;
    }
    if (mLineReader.deadline())
        mLineReader.setDeadline(*mLineReader.deadline()
                                + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(double(length) / double(kBodyBytesPerSecond))));
    const auto body = mLineReader.readDataOfLength(length, error);
    if (!body)
        return nullptr;
    request->setBody(*body);
    return request;
}

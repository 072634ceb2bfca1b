#pragma once
// A sender on loopback for the controller's tests: ANNOUNCE (with its client instance) and SETUP
// make its session ready on the controller's real server; SET_PARAMETER carries a track or its
// artwork; closing the connection ends the session.

#include "SessionTestSupport.h"

#include <QByteArray>

#include <unistd.h>

/// A sender on loopback: ANNOUNCE (with its client instance) and SETUP make its session ready.
struct TestSender
{
    TestSender(int port, const QByteArray &instance) : fd(receivertest::connectToPort(port)), instance(instance) {}
    ~TestSender() { close(); }
    QByteArray request(const QByteArray &method, const QByteArray &headers = {}, const QByteArray &body = {},
                       const QByteArray &type = "application/sdp")
    {
        QByteArray text = method + " rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + QByteArray::number(++cseq) + "\r\n" + headers;
        if (!body.isEmpty())
            text += "Content-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        return receivertest::exchange(fd, text + "\r\n" + body);
    }
    bool startSession()
    {
        const QByteArray sdp = "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\ni=Den\r\nm=audio 0 RTP/AVP 96\r\n"
                               "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";
        const QByteArray headers = instance.isEmpty() ? QByteArray()
                                                      : "Client-instance-identifier: " + instance + "\r\n";
        if (!request("ANNOUNCE", headers + "DACP-ID: 14A2B3C4D5E6F708\r\nActive-Remote: 1234567\r\n", sdp).startsWith("RTSP/1.0 200"))
            return false;
        return request("SETUP", "Transport: RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002\r\n")
            .startsWith("RTSP/1.0 200");
    }
    /// A DAAP item with a title, artist and album.
    bool sendTrack(const QByteArray &title, const QByteArray &artist, const QByteArray &album)
    {
        auto atom = [](const char *code, const QByteArray &value) {
            QByteArray out(code, 4);
            const quint32 n = quint32(value.size());
            out += char(n >> 24);
            out += char(n >> 16);
            out += char(n >> 8);
            out += char(n);
            return out + value;
        };
        const QByteArray item = atom("mlit", atom("minm", title) + atom("asar", artist) + atom("asal", album));
        return request("SET_PARAMETER", {}, item, "application/x-dmap-tagged").startsWith("RTSP/1.0 200");
    }
    /// Artwork as the sender sends it: the image file's bytes under its type.
    bool sendArtwork(const QByteArray &data, const QByteArray &type = "image/png")
    {
        return request("SET_PARAMETER", {}, data, type).startsWith("RTSP/1.0 200");
    }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int fd;
    QByteArray instance;
    int cseq = 0;
};

// The test receiver's settings as the command line gives them: the outputs it understands, and a
// key file it cannot use stopping it rather than leaving it up without encryption.
#include "ReceiverRunner.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QFile>

using receiverrunner::outputFromText;

TEST(ReceiverRunner, OutputsFromTheCommandLine)
{
    using Kind = SVSAudioOutputOptions::Kind;
    struct Case
    {
        const char *text;
        bool valid;
        Kind kind;
        const char *target; // device id or WAV path
    };
    const Case cases[] = {
        {"null", true, Kind::Null, ""},
        {"wav:/tmp/out.wav", true, Kind::WaveFile, "/tmp/out.wav"},
        {"wav:", true, Kind::WaveFile, ""},
        {"wav:/tmp/a:b.wav", true, Kind::WaveFile, "/tmp/a:b.wav"},
        {"device", true, Kind::Device, ""},
        {"device:zz_out", true, Kind::Device, "zz_out"},
        {"null:x", false, Kind::Null, ""},
        {"pulse", false, Kind::Null, ""},
        {"", false, Kind::Null, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto output = outputFromText(QString::fromUtf8(c.text));
        ASSERT_EQ(output.has_value(), c.valid);
        if (!output)
            continue;
        EXPECT_EQ(output->kind, c.kind);
        const QString target = c.kind == Kind::WaveFile ? output->wavePath : output->deviceUID;
        EXPECT_EQ(target, QString::fromUtf8(c.target));
    }
}

TEST(ReceiverRunner, AKeyFileThatHoldsNoKeyStopsTheReceiver)
{
    const QString path = testenv::tempDir() + QStringLiteral("/not-a-key.pem");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    file.close();
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));

    receiverrunner::ReceiverOptions options;
    options.rsaKeyFile = path;
    Error error;
    EXPECT_EQ(receiverrunner::ReceiverRunner::start(options, &error), nullptr);
    EXPECT_FALSE(error.debugDescription().isEmpty());
}

#pragma once
/// How an application is captured. Settings are a dictionary of the keys below; the process-wide
/// defaults apply to every application-source node, and a node's requirements override them.

#include <QString>
#include <QVariantMap>

/// YES: the node writes silence while the application plays nothing, so the graph's audio flows
/// on without a break; NO: it writes nothing then. Default YES.
inline const QString LMAudioPolicyContinuousFlowKey = QStringLiteral("LMAudioPolicyContinuousFlow");
/// YES: also capture what the application records. The sound server cannot listen in on a
/// recording stream, so this is not available here: it is accepted and has no effect. Default NO.
inline const QString LMAudioPolicyCaptureInputs = QStringLiteral("LMAudioPolicyCaptureInputs");
/// YES: only the application's streams that play on the default output device are captured.
/// Default NO.
inline const QString LMAudioPolicyLimitAppCaptureToDefaultOutput =
    QStringLiteral("LMAudioPolicyLimitAppCaptureToDefaultOutput");

class LMProcessSourceAudioPolicy
{
public:
    static void setDefaultSettings(const QVariantMap &settings);
    static QVariantMap defaultSettings();
    /// The defaults with `requirements` laid over them.
    static QVariantMap settingsWithRequirements(const QVariantMap &requirements);
};

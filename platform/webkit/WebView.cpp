// The engine-independent half of the web view: the staging of calls until a document is ready.
#include "webkit/WebView.h"

#include <QJsonArray>
#include <QJsonDocument>

WebView::WebView() = default;
WebView::~WebView() = default;

QString WebView::scriptForCall(const QString &method, const QVariantList &arguments)
{
    // Encoded as a JSON array and unwrapped, so that a quote, a backslash or a line break in a
    // value stays a value and never ends the string it is in.
    QByteArray json = QJsonDocument(QJsonArray::fromVariantList(arguments)).toJson(QJsonDocument::Compact);
    json.chop(1);
    json.remove(0, 1);
    return method + QLatin1Char('(') + QString::fromUtf8(json) + QLatin1Char(')');
}

void WebView::stageJavaScriptMethod(const QString &method, const QVariantList &arguments)
{
    const QString script = scriptForCall(method, arguments);
    if (isDocumentReady())
        evaluateJavaScript(script);
    else
        m_stagedCalls << script;
}

void WebView::runStagedCalls()
{
    const QStringList calls = std::exchange(m_stagedCalls, {});
    for (const QString &script : calls)
        evaluateJavaScript(script);
}

void WebView::dropStagedCalls()
{
    m_stagedCalls.clear();
}

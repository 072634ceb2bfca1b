#pragma once
/// A web view for tests: it records each page load and each script, in order, and its document
/// becomes ready only when the test says the load finished.

#include "webkit/WebView.h"

#include <QStringList>
#include <QWidget>

class RecordingWebView final : public WebView
{
public:
    struct Load
    {
        QUrl url;
        QString preloadScript;
    };

    QWidget *widget() override { return &m_widget; }
    void load(const QUrl &url, const QString &preloadScript) override;
    void evaluateJavaScript(const QString &script) override;
    bool isDocumentReady() const override { return m_ready; }

    /// Ends the last load as the engine would: the staged calls run on success.
    void finishLoading(bool ok = true);

    QList<Load> loads;
    /// Every script evaluated, staged calls included once they ran.
    QStringList scripts;

private:
    QWidget m_widget;
    bool m_ready = false;
};

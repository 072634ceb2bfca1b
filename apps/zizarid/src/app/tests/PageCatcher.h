#pragma once
// Takes every web address the program asks the desktop to open, while it lives, so that a test
// sees what would have opened in the browser and nothing reaches a real one.

#include <QList>
#include <QObject>
#include <QUrl>

namespace apptest {

class PageCatcher : public QObject
{
    Q_OBJECT
public:
    PageCatcher();
    ~PageCatcher() override;
    QList<QUrl> pages;

public Q_SLOTS:
    void open(const QUrl &url);
};

} // namespace apptest

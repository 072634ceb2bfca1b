// The two applications' tray images: without an icon theme that holds them, drawn so that they
// read on a light panel and on a dark one alike (a panel cannot recolour pixels); with one, the
// theme's own, by name, which the panel recolours.

#include "riravever/RRStatusItemImage.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPainter>

namespace {

const struct
{
    const char *name;
    const char *folder;
} kImages[] = {
    {"com.rizudoza.Zizarid.StatusItem-symbolic", "apps/zizarid/data"},
    {"com.rizudoza.Zizarid.StatusItemTransmitting-symbolic", "apps/zizarid/data"},
    {"com.rizudoza.DezovurOdarazar.StatusItem-symbolic", "apps/ZizaridServer/data"},
};

QString shapeFile(const char *folder, const char *name)
{
    return QStringLiteral("%1/%2/%3.svg").arg(testenv::sourceDir(), QLatin1String(folder), QLatin1String(name));
}

/// How many of the image's pixels, laid over a panel of `panel`, stand out from it by more than
/// two thirds of the way from black to white.
int standingOut(const QImage &image, const QColor &panel)
{
    QImage shown(image.size(), QImage::Format_ARGB32);
    shown.fill(panel);
    QPainter(&shown).drawImage(0, 0, image);
    int count = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            count += std::abs(qGray(shown.pixel(x, y)) - qGray(panel.rgb())) > 170;
    return count;
}

class StatusItemImage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        searchPaths = QIcon::themeSearchPaths();
        themeName = QIcon::themeName();
    }
    void TearDown() override
    {
        QIcon::setThemeSearchPaths(searchPaths);
        QIcon::setThemeName(themeName);
    }
    QStringList searchPaths;
    QString themeName;
};

} // namespace

TEST_F(StatusItemImage, WithoutTheThemesIconTheShapeReadsOnLightAndDarkPanels)
{
    QIcon::setThemeSearchPaths({testenv::tempDir()});
    QIcon::setThemeName(QStringLiteral("hicolor"));
    for (const auto &c : kImages) {
        SCOPED_TRACE(c.name);
        const QIcon shape(shapeFile(c.folder, c.name));
        const QIcon icon = RRStatusItemImage(QString::fromLatin1(c.name), shapeFile(c.folder, c.name));
        EXPECT_TRUE(icon.name().isEmpty()) << "no theme holds it: pixels";
        for (int size : {16, 22, 32}) {
            SCOPED_TRACE(size);
            const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
            ASSERT_EQ(image.width(), size) << "the image needs Qt's SVG plugins";
            int covered = 0;
            const QImage plain = shape.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
            for (int y = 0; y < plain.height(); ++y)
                for (int x = 0; x < plain.width(); ++x)
                    covered += qAlpha(plain.pixel(x, y)) > 128;
            ASSERT_GT(covered, size * size / 10);
            // Most of the shape stands out on white, and enough of its outline on black to draw it.
            EXPECT_GT(standingOut(image, Qt::white), covered / 2);
            EXPECT_GT(standingOut(image, Qt::black), covered / 3);
        }
    }
}

TEST_F(StatusItemImage, TheThemesIconGoesByItsNameForThePanelToRecolour)
{
    const QString icons = testenv::tempDir();
    const QString theme = icons + QStringLiteral("/hicolor");
    ASSERT_TRUE(QDir().mkpath(theme + QStringLiteral("/scalable/apps")));
    QFile index(theme + QStringLiteral("/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n"
                "[scalable/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\nContext=Applications\n");
    index.close();
    for (const auto &c : kImages)
        ASSERT_TRUE(QFile::copy(shapeFile(c.folder, c.name),
                                QStringLiteral("%1/scalable/apps/%2.svg").arg(theme, QLatin1String(c.name))));
    QIcon::setThemeSearchPaths({icons});
    QIcon::setThemeName(QStringLiteral("hicolor"));
    for (const auto &c : kImages) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RRStatusItemImage(QString::fromLatin1(c.name), shapeFile(c.folder, c.name)).name(),
                  QString::fromLatin1(c.name));
    }
}

#pragma once
// A desktop panel's half of the StatusNotifierItem protocol, for tests: the watcher that tray
// items register with (org.kde.StatusNotifierWatcher, saying that a host is there), and what a
// host reads of an item: its properties and its exported menu (com.canonical.dbusmenu). It uses
// a connection of its own to the session bus and answers on a thread of its own, as a panel in
// another process would: the application asks the watcher while its main thread waits.

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace sni {

/// One item of an exported menu as GetLayout gives it, with its children.
struct MenuRow
{
    int id = 0;
    QVariantMap properties;
    QList<MenuRow> children;

    /// The label as a host shows it: an '_' marks the next character as the mnemonic and is not
    /// shown, "__" shows one underscore.
    QString label() const;
    bool isSeparator() const { return properties.value(QStringLiteral("type")).toString() == QLatin1String("separator"); }
    bool isVisible() const { return properties.value(QStringLiteral("visible"), true).toBool(); }
    bool isEnabled() const { return properties.value(QStringLiteral("enabled"), true).toBool(); }
    /// The icon the item carries as PNG data ("icon-data"); null when none.
    QImage icon() const;
};

class StatusNotifierTestHost
{
public:
    StatusNotifierTestHost();
    ~StatusNotifierTestHost();
    StatusNotifierTestHost(const StatusNotifierTestHost &) = delete;
    StatusNotifierTestHost &operator=(const StatusNotifierTestHost &) = delete;

    /// Takes the watcher's name on the session bus; false, with the reason, when it cannot.
    bool start(QString *error);
    /// The one the test program started, for its tests.
    static StatusNotifierTestHost *running();

    /// The bus names of the items registered so far, oldest first.
    QStringList registeredItems() const;
    /// A property of an item's org.kde.StatusNotifierItem interface; invalid when the call failed.
    QVariant itemProperty(const QString &item, const QString &name);
    /// The item's whole menu; none when the call failed.
    std::optional<MenuRow> menuLayout(const QString &item);
    /// Tells the item's menu that it is about to open, as a host does before showing it.
    bool menuAboutToShow(const QString &item);
    /// Clicks the menu's row `id`, as a host does when the user chooses it.
    bool clickMenuRow(const QString &item, int id);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

/// What the panel shows of a menu: the visible rows' labels, "---" for a separator.
QStringList shownRows(const MenuRow &menu);
/// The visible row of that label; null when none.
const MenuRow *rowLabelled(const MenuRow &menu, const QString &label);

/// The images an item's IconPixmap property carries (a(iiay): width, height and ARGB32 pixels in
/// network byte order).
QList<QImage> iconPixmaps(const QVariant &property);

} // namespace sni

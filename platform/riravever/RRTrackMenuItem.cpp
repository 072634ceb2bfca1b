#include "riravever/RRTrackMenuItem.h"

#include <QAction>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QWidgetAction>

RRTrackMenuItem::RRTrackMenuItem(bool withSeparator) : _withSeparator(withSeparator) {}

RRTrackMenuItem::~RRTrackMenuItem()
{
    remove();
}

bool RRTrackMenuItem::menuIsDrawnByDesktop(QMenu *menu)
{
    // A menu gets a platform menu when the tray exports it (over D-Bus, as a StatusNotifierItem's
    // menu); a menu the application pops up itself has none.
    return menu && menu->platformMenu();
}

QString RRTrackMenuItem::exportedMenuItemText(QString text)
{
    // Qt turns the first '&' of an item's text into the '_' that marks a keyboard mnemonic in the
    // exported copy and leaves any other alone, and the desktop takes every '_' for such a mark:
    // so a track's first ampersand is doubled (it arrives as "_&", shown as "&"), the others are
    // left as they are, and every underscore is doubled.
    text.replace(QLatin1Char('_'), QLatin1String("__"));
    const qsizetype firstAmpersand = text.indexOf(QLatin1Char('&'));
    if (firstAmpersand >= 0)
        text.insert(firstAmpersand, QLatin1Char('&'));
    return text;
}

QString RRTrackMenuItem::menuItemText(QMenu *menu, const QString &text)
{
    if (menuIsDrawnByDesktop(menu))
        return exportedMenuItemText(text);
    // The toolkit's own menu takes a single '&' for the mark of a mnemonic and hides it.
    return QString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString RRTrackMenuItem::elidedLine(const QString &text, const QFont &font)
{
    // A track's words come from other programs and may run to a thousand characters: a menu as
    // wide as the text would cover the screen.
    return QFontMetrics(font).elidedText(text, Qt::ElideRight, kMaxLineWidth);
}

QAction *RRTrackMenuItem::viewMenuItem() const
{
    return _viewMenuItem;
}

QList<QAction *> RRTrackMenuItem::plainMenuItems() const
{
    if (!_plainMenuItems[0])
        return {};
    return {_plainMenuItems.begin(), _plainMenuItems.end()};
}

QList<QAction *> RRTrackMenuItem::ownItems() const
{
    QList<QAction *> items;
    if (_separator)
        items << _separator;
    if (_viewMenuItem)
        items << _viewMenuItem;
    return items + plainMenuItems();
}

QWidget *RRTrackMenuItem::makeView()
{
    auto *view = new QWidget;
    auto *layout = new QGridLayout(view);
    _imageView = new QLabel;
    _imageView->setFixedSize(48, 48);
    _imageView->setScaledContents(true);
    _field1 = new QLabel;
    QFont bold = _field1->font();
    bold.setBold(true);
    _field1->setFont(bold);
    _field2 = new QLabel;
    _field3 = new QLabel;
    // Track information comes from other programs: shown as it is, never read as markup.
    for (QLabel *field : {_field1, _field2, _field3})
        field->setTextFormat(Qt::PlainText);
    layout->addWidget(_imageView, 0, 0, 3, 1);
    layout->addWidget(_field1, 0, 1);
    layout->addWidget(_field2, 1, 1);
    layout->addWidget(_field3, 2, 1);
    return view;
}

void RRTrackMenuItem::remove()
{
    for (QAction *item : ownItems()) {
        if (_menu)
            _menu->removeAction(item);
        delete item; // the view goes with its item
    }
    _separator = nullptr;
    _viewMenuItem = nullptr;
    _plainMenuItems = {};
    _imageView = _field1 = _field2 = _field3 = nullptr;
    _menu = nullptr;
}

void RRTrackMenuItem::show(QMenu *menu, QAction *before, const Lines &lines, const QImage &artwork)
{
    if (!menu)
        return;
    const bool plain = menuIsDrawnByDesktop(menu);
    if (isShown() && (menu != _menu || plain != (_plainMenuItems[0] != nullptr)))
        remove();
    if (!isShown()) {
        _menu = menu;
        QList<QAction *> items;
        if (_withSeparator) {
            _separator = new QAction(nullptr);
            _separator->setSeparator(true);
            items << _separator;
        }
        if (plain) {
            for (QAction *&item : _plainMenuItems) {
                item = new QAction(nullptr);
                // Information, not a command: a click on it would do nothing.
                item->setEnabled(false);
                items << item;
            }
        } else {
            _viewMenuItem = new QWidgetAction(nullptr);
            _viewMenuItem->setDefaultWidget(makeView());
            items << _viewMenuItem;
        }
        menu->insertActions(before, items);
    }

    const QPixmap art = QPixmap::fromImage(artwork);
    if (plain) {
        for (size_t i = 0; i < lines.size(); ++i) {
            _plainMenuItems[i]->setText(exportedMenuItemText(elidedLine(lines[i], menu->font())));
            _plainMenuItems[i]->setVisible(!lines[i].isEmpty());
        }
        _plainMenuItems[0]->setIcon(art.isNull() ? QIcon() : QIcon(art));
    } else {
        _imageView->setPixmap(art);
        QLabel *fields[] = {_field1, _field2, _field3};
        for (size_t i = 0; i < lines.size(); ++i) {
            fields[i]->setText(elidedLine(lines[i], fields[i]->font()));
            // The whole of it, for the one who points at it.
            fields[i]->setToolTip(fields[i]->text() == lines[i] ? QString() : lines[i]);
        }
    }
}

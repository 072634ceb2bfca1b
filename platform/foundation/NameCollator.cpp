/*
 * Each call builds a new collator from the default locale, so callers share no collator to alter.
 */
#include "foundation/NameCollator.h"

#include <QLocale>

QCollator FNNameCollator()
{
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    return collator;
}

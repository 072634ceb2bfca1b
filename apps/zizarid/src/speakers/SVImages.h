#pragma once
/// The application's named images ("sv_icon_group", "sv_icon_imac", …), looked up among its
/// resources; a null icon when there is no such image.

#include <QIcon>
#include <QString>

QIcon SVImageNamed(const QString &name);

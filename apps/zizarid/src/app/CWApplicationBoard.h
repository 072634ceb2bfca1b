#pragma once
/// The audio board the application runs on, seen through what its controller asks of it.

#include "app/CWAudioBoardInterface.h"

#include <QVariantMap>

#include <memory>
#include <optional>

/// Makes the board from its stored form (none: a fresh board). Throws when the stored form
/// cannot make a board.
std::shared_ptr<CWAudioBoardInterface> CWMakeApplicationBoard(const std::optional<QVariantMap> &representation);

/*
 * Anchors the abstract storage interface by defining its virtual destructor here.
 */
#include "shell/CWStatisticsStorage.h"

CWStatisticsStorage::~CWStatisticsStorage() = default;

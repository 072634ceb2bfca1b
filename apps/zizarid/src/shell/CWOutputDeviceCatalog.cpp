/*
 * Keeps the interface's virtual destructor in one source file.
 */
#include "shell/CWOutputDeviceCatalog.h"

CWOutputDeviceCatalog::~CWOutputDeviceCatalog() = default;

#pragma once
/// A speaker's service record from a DNS-SD service resolved through platform/dnssd.

#include "engine/CWServiceRecord.h"

class NetService;

/// The record of a resolved service: its name, type and domain (with their trailing dots), its
/// addresses with the service's port, and its decoded TXT dictionary.
CWServiceRecordRef CWServiceRecordFromNetService(const NetService &service);

// What the path check and the revision checks share: the class revision
// read and the sweep of the class revision table.
#pragma once
#include <cstdint>

#include "platform/types.h"

class QxASAPacketServer;

namespace zc::revision {

// Class attribute 1 (instance 0) of classId through the server's
// GetAttributesList (class 0x7E below class 0x69 instance 1). *revision: the
// revision, 0 when not read; *general: the reply's general status. The
// result is GetAttributesList's.
HRESULT read_class_revision(QxASAPacketServer* server, uint16_t classId, uint16_t* revision, uint8_t* general);

// The device's revision of every class of the class revision table against
// the table, as its load mode asks (automatic: the table takes the device's
// revisions and the attribute tables are loaded again); logged. Only a
// time-out, a CIP error of a query or a revision mismatch is returned.
HRESULT sweep_class_table(QxASAPacketServer* server);

}  // namespace zc::revision

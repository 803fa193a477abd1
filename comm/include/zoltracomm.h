// Public header of the communication library for its users (the host and the
// group modules): start and stop with their records, and the log service.
#pragma once
#include "comm/core/aslog.h"
#include "comm/include/zqtypes.h"
#include "comm/packetserver/zoltracomm_init.h"

// Result codes of the trend modules (facility ITF, all failures). Their
// message ids and texts: support/errinfo.h (LoadErrorMessage).
#pragma once

#include "platform/types.h"

#define ZQ_E_NAMEALREADYSET ZQ_HR(0x8004F001)       // "This object already has a name specified."
#define ZQ_E_NONAME ZQ_HR(0x8004F002)               // "This object does not have a name yet."
#define ZQ_E_TRENDGROUPFULL ZQ_HR(0x8004F003)       // "The specified trend group is full."
#define ZQ_E_TBDSSTARTED ZQ_HR(0x8004F004)          // "This Time-Based Data Streaming has been started."
#define ZQ_E_PARAMETERACTIVE ZQ_HR(0x8004F005)      // "The parameter cannot be changed while it is active."
#define ZQ_E_INTERNALUSEONLY ZQ_HR(0x8004F006)      // "This interface is for internal use only."
#define ZQ_E_ALREADYCONFIGURED ZQ_HR(0x8004F007)    // "This Control System has had configuration already."
#define ZQ_E_NAMETOOLONG ZQ_HR(0x8004F008)          // "The maximum Name length is 255."
#define ZQ_E_ACCESSPATHTOOLONG ZQ_HR(0x8004F009)    // "The maximum Access Path length is 255."
#define ZQ_E_EXPRESSIONTOOLONG ZQ_HR(0x8004F00A)    // "The maximum Item Expression length is 500."
#define ZQ_E_TRENDINGRUNNING ZQ_HR(0x8004F00B)      // "Cannot modify item or group while trending is running."
#define ZQ_E_FILESIZELIMIT ZQ_HR(0x8004F00C)        // "The specified file size exceeded the system limit."
#define ZQ_E_MZ9BADPACKETSIZE ZQ_HR(0x8004F00D)     // "MZ9 - Bad Packet Size."
#define ZQ_E_MZ9BADPACKET ZQ_HR(0x8004F00E)         // "MZ9 - Bad Packet."
#define ZQ_E_TRENDBUFFERTOOSMALL ZQ_HR(0x8004F00F)  // "Trend buffer is too small - ..."
#define ZQ_E_RENAMETRENDFILE ZQ_HR(0x8004F010)      // "Cannot rename the old trend file."
#define ZQ_E_UPDATERATETOOSMALL ZQ_HR(0x8004F011)   // "The Requested Update Rate is too small."
#define ZQ_E_INVALIDITEMNAME ZQ_HR(0x8004F012)      // "The specified item Name is invalid."
#define ZQ_E_INVALIDEVENTTIME ZQ_HR(0x8004F013)     // "Invalid Event Time."
#define ZQ_E_DISKALMOSTFULL ZQ_HR(0x8004F014)       // "Your Hard Drive is about full (less than 100MB remaining)."
#define ZQ_E_ACCESSDENIED ZQ_HR(0x8004F015)         // "Access Duvor Aravor Denied."
#define ZQ_E_DATANOTFOUND ZQ_HR(0x8004F016)         // "Specified data not found."
#define ZQ_E_BUFFEROVERRUN ZQ_HR(0x8004F017)        // "Buffer overrun - Increase the trend capture size."
#define ZQ_E_MISSINGSAMPLES ZQ_HR(0x8004F018)       // "Missing data sample(s) - Check your trend configuration."
#define ZQ_E_DUPLICATETIMESTAMPS ZQ_HR(0x8004F019)  // "Warning: Data sample(s) discarded - Duplicate timestamps."
// Codes without a message text (published as "Unknown Error Code: 0x...").
#define ZQ_E_TBTINDEXRETRY ZQ_HR(0x8004F064)  // a TBT index request to be retried
#define ZQ_E_ITEMRELEASED ZQ_HR(0x8004F065)   // an item's last holder released it

/* C, because the daemon's headers name a field "protected". */
#include "daemon_layout.h"

#ifdef ZORVA_DAEMON_HEADERS
#include <logmsg/logmsg.h>
#include <versioning.h>
#endif

#if defined(ZORVA_DAEMON_HEADERS) && VERSION_VALUE_CURRENT == VERSION_VALUE_3_38
const struct zorva_daemon_layout zorva_daemon_layout = {1, offsetof(LogMessage, protected), offsetof(LogMessage, pri)};
#else
/* Headers missing or of another version: messages keep the mapping protocol. */
const struct zorva_daemon_layout zorva_daemon_layout = {0, 0, 0};
#endif

/* Where syslog-ng keeps the fields of its message that its Python binding writes
 * directly, taken from the daemon's own headers at build time. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zorva_daemon_layout {
    int known;                /* 0: built without the headers of a known version */
    size_t protected_offset;  /* guint8: a write-protected message refuses values */
    size_t pri_offset;        /* guint16: facility * 8 + severity */
};

__attribute__((visibility("hidden"))) extern const struct zorva_daemon_layout zorva_daemon_layout;

#ifdef __cplusplus
}
#endif

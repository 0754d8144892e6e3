// Session packets with embedded records: everything is in their field lists
// (pkg_session_records.h); this unit makes sure the header stands alone.
#include "protocol/pkg_session_records.h"

// User-content items and their packets: everything is in the field lists of
// pkg_user_content.h; this unit makes sure the header stands alone.
#include "protocol/pkg_user_content.h"

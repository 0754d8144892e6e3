// The status page of the API port and the files it loads (its script, its
// style and the vendored chart library), built into the binary: nothing is
// fetched from elsewhere. The page asks for the token and reads the API
// with it; the files themselves hold no data and need no token.
#pragma once

#include <string>

#include "node/api/api_routes.h"

// The answer for GET (or HEAD) of a page file; 404 for an unknown path, 405
// for another method.
ApiAnswer StatusPageFile(const std::string& method, const std::string& path);

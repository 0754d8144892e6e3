// The status page of the API port and the files it loads (its script, its
// style and Chart.js 3.9.1, vendored from Debian's libjs-chart.js, MIT),
// built into the binary from src/node/api/www: nothing is fetched from
// elsewhere. The page asks for the token and reads the API with it; the
// files themselves hold no data and need no token.
#pragma once

#include <cstddef>
#include <string>

#include "node/api/api_routes.h"

struct EmbeddedFile {
  const char* path;  // "/index.html", ...
  const unsigned char* data;
  size_t size;
};
// Generated at build time (cmake/embed_files.cmake).
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

// The answer for GET (or HEAD) of a page file ("/" is "/index.html"); 404
// for an unknown path, 405 for another method.
ApiAnswer StatusPageFile(const std::string& method, const std::string& path);

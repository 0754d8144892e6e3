// The status page's files.
#include "node/api/status_page.h"

#include <cstring>

namespace {

// The type is chosen by the path's suffix alone: "/app.js" gives text/javascript, and an unknown
// suffix gives application/octet-stream.
const char* TypeOf(const std::string& path) {
  auto ends = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

ApiAnswer ErrorAnswer(int status, const char* error) {
  ApiAnswer a;
  a.status = status;
  // `error` is inserted without JSON escaping, so it must hold no quote or backslash.
  a.body = std::string("{\"error\":\"") + error + "\"}";
  return a;
}

}  // namespace

ApiAnswer StatusPageFile(const std::string& method, const std::string& path) {
  const std::string wanted = path == "/" ? "/index.html" : path;
  const EmbeddedFile* file = nullptr;
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    // There is no break, so when two entries share a path, the later one wins.
    if (wanted == kEmbeddedFiles[i].path) file = &kEmbeddedFiles[i];
  }
  // The path is checked before the method, so an unknown path gets 404 even for POST.
  if (file == nullptr) return ErrorAnswer(404, "not found");
  if (method != "GET" && method != "HEAD") {
    ApiAnswer a = ErrorAnswer(405, "method not allowed");
    a.allow = "GET, HEAD";
    return a;
  }
  ApiAnswer a;
  a.content_type = TypeOf(wanted);
  // HEAD gets the same answer as GET, body included. The bytes are copied by the table's size, so
  // zero bytes inside a file are kept.
  a.body.assign(reinterpret_cast<const char*>(file->data), file->size);
  return a;
}

// The status page's files.
#include "node/api/status_page.h"

ApiAnswer StatusPageFile(const std::string& method, const std::string& path) {
  ApiAnswer a;
  if (method != "GET" && method != "HEAD") {
    a.status = 405;
    a.allow = "GET, HEAD";
    a.body = "{\"error\":\"method not allowed\"}";
    return a;
  }
  if (path != "/") {
    a.status = 404;
    a.body = "{\"error\":\"not found\"}";
    return a;
  }
  a.content_type = "text/html; charset=utf-8";
  a.body = "<!doctype html><title>imnode</title><p>imnode</p>";
  return a;
}

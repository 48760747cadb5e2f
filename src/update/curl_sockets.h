#pragma once

// The sockets of our HTTP transfers close on exec: libcurl opens its own
// without the flag, and a child started meanwhile would hold the connection.

#include <curl/curl.h>

namespace tf {

void open_curl_sockets_close_on_exec(CURL* handle);

}  // namespace tf

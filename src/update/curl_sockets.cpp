/*
 * Gives a curl handle a callback that creates each socket with the close-on-exec flag already set,
 * leaving no gap before a fork.
 */
#include "update/curl_sockets.h"

#include <sys/socket.h>

namespace tf {
namespace {

curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

void open_curl_sockets_close_on_exec(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
}

}  // namespace tf

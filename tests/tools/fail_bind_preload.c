/* Preloaded into a program under test to make every bind() fail as it does
   on a machine without a loopback address, so start-up's bind failure path
   runs for real. */
#include <errno.h>
#include <sys/socket.h>

int bind(int fd, const struct sockaddr* address, socklen_t length) {
  (void)fd;
  (void)address;
  (void)length;
  errno = EADDRNOTAVAIL;
  return -1;
}

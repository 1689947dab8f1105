/*
 * Builds one message of a single data byte and an SCM_RIGHTS control block, then repeats sendmsg
 * while signals interrupt it.
 */
#include "common/descriptors_sent.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace ostrel {

bool sentWithDescriptors(int socket, char byte, std::span<const int> fds, int flags) {
  if (fds.empty() || fds.size() > kMostSentDescriptors) return false;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(kMostSentDescriptors * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // Set before CMSG_FIRSTHDR, which reads it, and sized by the descriptors really passed: on
  // 64-bit Linux one takes 24 bytes here, padding included, and 20 in cmsg_len.
  message.msg_controllen = CMSG_SPACE(fds.size_bytes());
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(fds.size_bytes());
  std::memcpy(CMSG_DATA(header), fds.data(), fds.size_bytes());
  ssize_t sent = -1;
  do {
    sent = sendmsg(socket, &message, flags);
  } while (sent < 0 && errno == EINTR);
  return sent == 1;
}

}  // namespace ostrel

/*
 * Checks that https_get refuses schemes other than https, and that a refused connection becomes a
 * Failure whose text starts with the request and its URL. failure_of turns each call into a string
 * so the cases compare text.
 */
#include "update/net/https_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "layout/failure.h"
#include "system/fd.h"

namespace korvix {
namespace {

std::string failure_of(const std::string& url) {
  try {
    https_get(url, Streaming::no);
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "no failure";
}

// A loopback port that nothing listens on: bound, then released.
int unused_port() {
  Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at zero, so bind picks a free one, which getsockname then reports.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(HttpsClient, OnlyHttpsIsSpoken) {
  // Even the http URL must fail on its scheme, with "not supported" in the text.
  for (const char* url : {"http://127.0.0.1:1/updates", "ftp://127.0.0.1/updates", "file:///etc/passwd"}) {
    const std::string failure = failure_of(url);
    EXPECT_TRUE(failure.starts_with("GET " + std::string(url) + " failed: ")) << failure;
    EXPECT_NE(failure.find("not supported"), std::string::npos) << failure;
  }
}

TEST(HttpsClient, AFailedConnectionIsAFailureNamingTheUrl) {
  const std::string url = "https://127.0.0.1:" + std::to_string(unused_port()) + "/updates/linux-version.txt";
  const std::string failure = failure_of(url);
  EXPECT_TRUE(failure.starts_with("GET " + url + " failed: ")) << failure;
  // Matching "onnect" accepts either capitalisation of the system's connection error wording.
  EXPECT_NE(failure.find("onnect"), std::string::npos) << failure;
}

}  // namespace
}  // namespace korvix

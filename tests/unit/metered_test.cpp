#include "update/policy/metered.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>

#include "system/fd.h"
#include "temp_dir.h"

namespace korvix {
namespace {

// Points the system bus at a socket in the test's folder; NetworkManager itself is asked in the
// end-to-end tests, against a mock on a bus of their own.
class MeteredTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path("bus")).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    TempDirTest::TearDown();
  }
  // A socket that takes connections (the kernel's backlog) and never says a word.
  Fd silent_bus() {
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path("bus");
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    return listener;
  }
};

TEST_F(MeteredTest, NoSystemBusIsNotMetered) {
  EXPECT_FALSE(connection_is_metered());
}

TEST_F(MeteredTest, ABusThatNeverAnswersIsNotMeteredOnceTheTimeOutHasPassed) {
  const Fd bus = silent_bus();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection_is_metered(std::chrono::milliseconds(300)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(10)) << "bounded by the time-out, not by the bus";
}

}  // namespace
}  // namespace korvix

#include "update/policy/metered.h"

#include <dlfcn.h>
#include <unistd.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvix {

namespace {

// libsystemd is loaded only by a run that asks, where a system bus may answer, and only once: the
// libraries it brings (about 1.4 MiB resident) then cost nothing to a build without the metered
// wait, to a run that stops before it, or to a machine without a system bus. Without the library,
// no connection is metered.
struct SdBus {
  decltype(&sd_bus_open_system) open_system;
  decltype(&sd_bus_close_unref) close_unref;
  decltype(&sd_bus_message_new_method_call) message_new_method_call;
  decltype(&sd_bus_message_append) message_append;
  decltype(&sd_bus_message_set_auto_start) message_set_auto_start;
  decltype(&sd_bus_message_unref) message_unref;
  decltype(&sd_bus_message_is_method_error) message_is_method_error;
  decltype(&sd_bus_message_read) message_read;
  decltype(&sd_bus_call_async) call_async;
  decltype(&sd_bus_slot_unref) slot_unref;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_wait) wait;
};

// The system bus's standard address, which sd-bus connects to unless DBUS_SYSTEM_BUS_ADDRESS
// names another.
constexpr std::string_view SYSTEM_BUS_ADDRESS = "unix:path=/run/dbus/system_bus_socket";

// Whether a system bus may answer: not when its address names only sockets of the file system
// that are not there (a server, a container), where the question would fail at once and
// libsystemd is not worth loading for it. Any other kind of address may answer.
bool system_bus_may_exist() {
  const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string_view addresses = set != nullptr && *set != '\0' ? std::string_view(set) : SYSTEM_BUS_ADDRESS;
  constexpr std::string_view UNIX_PATH = "unix:path=";
  while (!addresses.empty()) {
    const std::size_t end = addresses.find(';');
    const std::string_view address = addresses.substr(0, end);
    addresses = end == std::string_view::npos ? std::string_view() : addresses.substr(end + 1);
    if (address.empty()) continue;
    // Other transports, more keys, or an escaped path: left to sd-bus.
    if (!address.starts_with(UNIX_PATH) || address.find_first_of(",%") != std::string_view::npos) return true;
    if (::access(std::string(address.substr(UNIX_PATH.size())).c_str(), F_OK) == 0) return true;
  }
  return false;
}

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

// The functions of libsystemd.so.0, or nothing when it cannot be loaded whole. The library stays
// loaded for the rest of the process.
const SdBus* sd_bus_library() {
  static const std::optional<SdBus> loaded = []() -> std::optional<SdBus> {
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    SdBus f{};
    if (!bind(library, "sd_bus_open_system", f.open_system) || !bind(library, "sd_bus_close_unref", f.close_unref) ||
        !bind(library, "sd_bus_message_new_method_call", f.message_new_method_call) ||
        !bind(library, "sd_bus_message_append", f.message_append) ||
        !bind(library, "sd_bus_message_set_auto_start", f.message_set_auto_start) ||
        !bind(library, "sd_bus_message_unref", f.message_unref) ||
        !bind(library, "sd_bus_message_is_method_error", f.message_is_method_error) ||
        !bind(library, "sd_bus_message_read", f.message_read) || !bind(library, "sd_bus_call_async", f.call_async) ||
        !bind(library, "sd_bus_slot_unref", f.slot_unref) || !bind(library, "sd_bus_process", f.process) ||
        !bind(library, "sd_bus_wait", f.wait)) {
      return std::nullopt;
    }
    return f;
  }();
  return loaded ? &*loaded : nullptr;
}

constexpr const char* NM_SERVICE = "org.freedesktop.NetworkManager";
constexpr const char* NM_OBJECT = "/org/freedesktop/NetworkManager";
constexpr const char* NM_INTERFACE = "org.freedesktop.NetworkManager";
// NMMetered: NM_METERED_YES and NM_METERED_GUESS_YES; unknown (0), no (2) and guessed no (4) are
// not metered.
constexpr std::uint32_t METERED_YES = 1;
constexpr std::uint32_t METERED_GUESS_YES = 3;

// Closed without flushing: a bus that does not read must not hold the run up.
struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_library()->close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_library()->message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_library()->slot_unref(slot); }
};

struct Answer {
  bool arrived = false;
  bool metered = false;
};

int take_answer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  Answer& answer = *static_cast<Answer*>(userdata);
  answer.arrived = true;
  std::uint32_t value = 0;
  // An error reply (no such service or property) and a value of another type read as not metered.
  const SdBus& sd = *sd_bus_library();
  if (!sd.message_is_method_error(reply, nullptr) && sd.message_read(reply, "v", "u", &value) >= 0) {
    answer.metered = value == METERED_YES || value == METERED_GUESS_YES;
  }
  return 0;
}

std::uint64_t microseconds_left(std::chrono::steady_clock::time_point deadline) {
  // Rounded up: a wait never ends before the deadline.
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
}

}  // namespace

bool connection_is_metered(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!system_bus_may_exist()) return false;
  const SdBus* library = sd_bus_library();
  if (library == nullptr) return false;
  const SdBus& sd = *library;
  // Opening starts the connection (the address from DBUS_SYSTEM_BUS_ADDRESS, else the standard
  // socket); a missing socket fails here at once.
  sd_bus* raw_bus = nullptr;
  if (sd.open_system(&raw_bus) < 0) return false;
  const std::unique_ptr<sd_bus, BusClose> bus(raw_bus);

  sd_bus_message* raw_call = nullptr;
  if (sd.message_new_method_call(bus.get(), &raw_call, NM_SERVICE, NM_OBJECT, "org.freedesktop.DBus.Properties",
                                     "Get") < 0) {
    return false;
  }
  const std::unique_ptr<sd_bus_message, MessageUnref> call(raw_call);
  // A NetworkManager that is installed but not running is not started for this question.
  if (sd.message_append(call.get(), "ss", NM_INTERFACE, "Metered") < 0 ||
      sd.message_set_auto_start(call.get(), 0) < 0) {
    return false;
  }
  // Asked asynchronously and waited for here, so that the one deadline covers the authentication
  // and the greeting of the bus as well as the answer.
  Answer answer;
  sd_bus_slot* raw_slot = nullptr;
  if (sd.call_async(bus.get(), &raw_slot, call.get(), take_answer, &answer, microseconds_left(deadline) + 1) < 0) {
    return false;
  }
  const std::unique_ptr<sd_bus_slot, SlotUnref> slot(raw_slot);
  while (!answer.arrived) {
    const int processed = sd.process(bus.get(), nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;
    const std::uint64_t left = microseconds_left(deadline);
    if (left == 0 || sd.wait(bus.get(), left) < 0) return false;
  }
  return answer.metered;
}

}  // namespace korvix

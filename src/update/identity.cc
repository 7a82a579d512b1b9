/*
 * Builds the two header lines that name this device, taking the system from uname(2) and the user
 * id from a network interface's hardware address. device_identity gathers the parts and
 * identity_line joins them; read_user_id asks eth0 first and walks the other interfaces only when
 * that gives no address or an all-zero one. No failure is reported: a part that cannot be read
 * becomes an empty string and the lines are still built.
 */
#include "update/identity.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "common/c_ptr.h"

namespace {

constexpr const char PRIMARY_INTERFACE[] = "eth0";
constexpr const char LOOPBACK_INTERFACE[] = "lo";
constexpr const char ALL_ZERO[] = "000000000000";
// Interface records asked for when "eth0" gives nothing (512 bytes' worth).
constexpr int INTERFACE_RECORDS = 512 / sizeof(ifreq);

std::string cut(const char *field) { return std::string(field).substr(0, IDENTITY_FIELD_MAX); }

// The address of one interface as text, or empty.
std::string hardware_address(int fd, const char *name) {
  // The zeroed record keeps the name terminated, as strncpy stops one byte short of the field.
  ifreq request{};
  strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) return "";
  unsigned char mac[6];
  memcpy(mac, request.ifr_hwaddr.sa_data, sizeof mac);
  return format_user_id(mac);
}

}  // namespace

std::string identity_line(const char *version, const char *arch, const char *os_name,
                          const char *machine, const char *user_id) {
  return "User-Agent: Quillmere v" + std::string(version) + "(" + arch + ";" + cut(os_name) + ";" +
         cut(machine) + ")\r\nUser-Id: " + user_id + "\r\n";
}

std::string format_user_id(const unsigned char (&mac)[6]) {
  char text[13];
  snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
  return text;
}

std::string read_user_id() {
  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return "";
  std::string id = hardware_address(fd.get(), PRIMARY_INTERFACE);
  if (!id.empty() && id != ALL_ZERO) return id;

  ifreq records[INTERFACE_RECORDS];
  ifconf list{};
  list.ifc_len = sizeof records;
  list.ifc_req = records;
  if (ioctl(fd.get(), SIOCGIFCONF, &list) != 0) return id;
  // The kernel sets ifc_len to the bytes it filled in, so this counts the records returned, not
  // the room offered.
  const int count = list.ifc_len / static_cast<int>(sizeof(ifreq));
  // From the last listed interface to the first.
  for (int i = count - 1; i >= 0; --i) {
    const char *name = records[i].ifr_name;
    if (strcmp(name, LOOPBACK_INTERFACE) == 0 || strcmp(name, PRIMARY_INTERFACE) == 0) continue;
    std::string candidate = hardware_address(fd.get(), name);
    if (candidate.empty()) continue;
    // An all-zero address is kept as a fallback while the search goes on for a better one.
    id = candidate;
    if (id != ALL_ZERO) break;
  }
  return id;
}

std::string device_identity(const char *version, const char *arch) {
  utsname system{};
  const bool known = uname(&system) == 0;
  return identity_line(version, arch, known ? system.sysname : "", known ? system.machine : "",
                       read_user_id().c_str());
}

// The identity every update request carries: the program version, the build's
// architecture, the operating system, and a hardware address of the router.
#pragma once

#include <string>

// Longest operating-system field kept; longer ones are cut.
inline constexpr size_t IDENTITY_FIELD_MAX = 49;

// "User-Agent: Quillmere v%s(%s;%s;%s)\r\nUser-Id: %s\r\n" with the version,
// the architecture, the operating-system name, the machine and the user id.
std::string identity_line(const char *version, const char *arch, const char *os_name,
                          const char *machine, const char *user_id);

// Twelve lower-case hexadecimal digits of a 6-byte hardware address.
std::string format_user_id(const unsigned char (&mac)[6]);

// The hardware address of "eth0", or else of the last other interface with an
// IPv4 address whose address is not all zero; empty when none can be read.
std::string read_user_id();

// The header lines for this device, from uname(2) and read_user_id().
std::string device_identity(const char *version, const char *arch);

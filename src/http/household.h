// What the proxy blocked, per device and for the whole household: the counts
// the setup page shows. In memory only, bounded, and by host name alone: a
// URL's path never reaches these tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Devices tracked at once; past it the device seen longest ago is forgotten.
inline constexpr size_t HOUSEHOLD_DEVICES_MAX = 64;
// Hosts counted per device and for the household. Past them a new host takes
// the place of the least counted one and starts from its count (the
// space-saving count: the most blocked hosts stay, their counts are upper
// bounds once a table has been full).
inline constexpr size_t HOUSEHOLD_DEVICE_HOSTS_MAX = 32;
inline constexpr size_t HOUSEHOLD_HOSTS_MAX = 256;
// Longest host name kept (a DNS name's limit); longer names are cut.
inline constexpr size_t HOUSEHOLD_HOST_NAME_MAX = 253;
// Longest device address kept (an IPv6 text address).
inline constexpr size_t HOUSEHOLD_ADDRESS_MAX = 46;
// Hours of the per-hour chart, and hosts listed as the most blocked.
inline constexpr int HOUSEHOLD_HOURS = 24;
inline constexpr size_t HOUSEHOLD_TOP_HOSTS = 10;

// Whether a device trusts the installation's CA, as far as the proxy can tell.
enum device_trust : int {
  DEVICE_TRUST_UNKNOWN = 0,  // no intercepted handshake from it yet
  DEVICE_TRUST_YES = 1,      // its last intercepted handshake completed
  DEVICE_TRUST_NO = 2,       // its last intercepted handshake failed
};
const char *device_trust_name(device_trust trust);

struct host_count {
  std::string host;
  uint64_t count = 0;
};

struct block_counts {
  uint64_t blocked_today = 0;
  uint64_t refused_today = 0;
  std::vector<host_count> top_hosts;  // today's, most blocked first, at most 10
  // Blocked requests per hour, [0] 23 hours ago ... [23] the current hour.
  std::array<uint64_t, HOUSEHOLD_HOURS> blocked_per_hour{};
};

struct household_view {
  std::string address;  // the device asking
  device_trust trust = DEVICE_TRUST_UNKNOWN;
  block_counts device;
  block_counts household;
  int64_t hour_start = 0;  // start of the current hour, seconds since the epoch
};

// Where a device's trust comes from, when it knows: the interception policy.
// Where it answers DEVICE_TRUST_UNKNOWN, the device's last intercepted
// handshake tells.
using device_trust_source = device_trust (*)(std::string_view address);

class household_counts {
 public:
  household_counts() = default;
  household_counts(const household_counts &) = delete;
  household_counts &operator=(const household_counts &) = delete;

  // `now` is seconds since the epoch. Hosts are compared caselessly.
  void note_block(std::string_view address, std::string_view host, int64_t now);
  void note_refusal(std::string_view address, std::string_view host, int64_t now);
  void note_handshake(std::string_view address, bool completed, int64_t now);
  household_view view(std::string_view address, int64_t now) const;
  size_t device_count() const;

 private:
  struct counted {
    int64_t day = INT64_MIN;  // local day the today counts are of
    uint64_t blocked_today = 0;
    uint64_t refused_today = 0;
    std::vector<host_count> hosts;
    std::vector<uint32_t> host_hashes;  // beside hosts: most compares end here
    std::array<uint64_t, HOUSEHOLD_HOURS> hour_count{};
    std::array<int64_t, HOUSEHOLD_HOURS> hour_of{};  // the hour each slot counts
  };
  struct device {
    std::string address;
    int64_t last_seen = 0;
    device_trust trust = DEVICE_TRUST_UNKNOWN;
    counted counts;
  };

  int64_t local_day(int64_t now) const;
  device &device_for(std::string_view address, int64_t now);
  void count(counted *c, std::string_view host, size_t hosts_max, bool refused, int64_t day,
             int64_t now);
  block_counts snapshot(const counted &c, int64_t day, int64_t now) const;

  mutable std::mutex mutex_;
  std::vector<device> devices_;
  counted household_;
  // The local day of [day_from, day_to): most calls need no time conversion.
  mutable int64_t day_from_ = 0;
  mutable int64_t day_to_ = 0;
  mutable int64_t day_ = INT64_MIN;
};

// The process's tables, fed by the proxy engine where it blocks a request
// and where it refuses a connection at the hello.
void household_note_block(std::string_view address, std::string_view host);
void household_note_refusal(std::string_view address, std::string_view host);
void household_note_handshake(std::string_view address, bool completed);
household_view household_view_for(std::string_view address);
void household_set_trust_source(device_trust_source source);

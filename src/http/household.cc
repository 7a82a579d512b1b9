/*
 * Keeps in-memory counts of blocked requests and refused connections, one set per device address
 * and one for the whole household, and builds the view of them for one device. The free functions
 * at the end feed a single process-wide table with the wall clock's time; the methods take the
 * time as an argument. Each note updates the device's entry, and blocks and refusals also go
 * through count() into the household's set, so household totals outlive a forgotten device. One
 * mutex guards the tables and the cached local day, and the private helpers rely on their caller
 * holding it.
 */
#include "http/household.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace {

// The table key of a host: cut first, then lowercased for ASCII letters only, so the result
// doesn't depend on the locale.
std::string host_key(std::string_view host) {
  host = host.substr(0, HOUSEHOLD_HOST_NAME_MAX);
  std::string key(host);
  for (char &c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// Only a quick filter: count() also compares the strings, so two hosts with the same hash stay
// apart.
uint32_t host_hash(std::string_view key) {
  uint32_t h = 2166136261u;
  for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Rounds down for times before the epoch too: -1 gives (-1 - 3599) / 3600 = -1, where plain
// division would give 0 and merge two hours.
int64_t hour_of(int64_t now) { return now >= 0 ? now / 3600 : (now - 3599) / 3600; }

household_counts g_household;
// Null means no source is set, and the last handshake alone decides.
std::atomic<device_trust_source> g_trust_source{nullptr};

int64_t wall_now() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

const char *device_trust_name(device_trust trust) {
  switch (trust) {
    case DEVICE_TRUST_UNKNOWN:
      return "DEVICE_TRUST_UNKNOWN";
    case DEVICE_TRUST_YES:
      return "DEVICE_TRUST_YES";
    case DEVICE_TRUST_NO:
      return "DEVICE_TRUST_NO";
  }
  return "DEVICE_TRUST_INVALID";
}

// A number that identifies the local day, from the cached range when `now` falls in it. Const, but
// it writes the mutable cache, so even readers need the lock.
int64_t household_counts::local_day(int64_t now) const {
  if (now >= day_from_ && now < day_to_) return day_;
  const time_t t = static_cast<time_t>(now);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) {
    // An empty range matches no time, so the next call converts again; meanwhile days are counted
    // in UTC.
    day_from_ = day_to_ = 0;
    day_ = now / 86400;
    return day_;
  }
  // tm_yday is at most 365, so days of different years can't collide: 1 January 2024 gives 124 *
  // 1000 + 0 = 124000.
  day_ = int64_t{local.tm_year} * 1000 + local.tm_yday;
  tm midnight = local;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies at midnight, which may differ from `now`.
  midnight.tm_isdst = -1;
  const time_t from = mktime(&midnight);
  midnight = local;
  // mktime normalizes a day past the month's end. Adding 86400 seconds instead would miss midnight
  // on days of 23 or 25 hours.
  midnight.tm_mday += 1;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  midnight.tm_isdst = -1;
  const time_t to = mktime(&midnight);
  if (from == static_cast<time_t>(-1) || to == static_cast<time_t>(-1) || to <= now || from > now) {
    day_from_ = day_to_ = 0;  // ask again next time
  } else {
    day_from_ = from;
    day_to_ = to;
  }
  return day_;
}

// Finds or adds the device and marks it as just seen. The reference points into devices_, so it
// holds only until the next device is added.
household_counts::device &household_counts::device_for(std::string_view address, int64_t now) {
  address = address.substr(0, HOUSEHOLD_ADDRESS_MAX);
  for (device &d : devices_) {
    if (d.address == address) {
      d.last_seen = now;
      return d;
    }
  }
  if (devices_.size() >= HOUSEHOLD_DEVICES_MAX) {
    // Resetting the whole entry keeps the old device's trust and counts from passing to the new
    // address.
    auto oldest = std::min_element(
        devices_.begin(), devices_.end(),
        [](const device &a, const device &b) { return a.last_seen < b.last_seen; });
    *oldest = device{};
    oldest->address = std::string(address);
    oldest->last_seen = now;
    return *oldest;
  }
  devices_.push_back(device{});
  devices_.back().address = std::string(address);
  devices_.back().last_seen = now;
  return devices_.back();
}

void household_counts::count(counted *c, std::string_view host, size_t hosts_max, bool refused,
                             int64_t day, int64_t now) {
  if (c->day != day) {
    // The hourly slots are kept, since the chart reaches back across midnight.
    c->day = day;
    c->blocked_today = c->refused_today = 0;
    c->hosts.clear();
    c->host_hashes.clear();
  }
  if (refused) {
    ++c->refused_today;
  } else {
    ++c->blocked_today;
    const int64_t hour = hour_of(now);
    // Hours share slots modulo 24: hours 25 and 49 both use slot 1, so hour_of tells whose count
    // it holds. The second modulo keeps negative hours in range.
    const size_t slot =
        static_cast<size_t>(((hour % HOUSEHOLD_HOURS) + HOUSEHOLD_HOURS) % HOUSEHOLD_HOURS);
    if (c->hour_of[slot] != hour || c->hour_count[slot] == 0) {
      c->hour_of[slot] = hour;
      c->hour_count[slot] = 0;
    }
    ++c->hour_count[slot];
  }
  // A block without a host name still counts in the totals above.
  if (host.empty()) return;
  const std::string key = host_key(host);
  const uint32_t hash = host_hash(key);
  for (size_t i = 0; i < c->hosts.size(); ++i) {
    if (c->host_hashes[i] == hash && c->hosts[i].host == key) {
      ++c->hosts[i].count;
      return;
    }
  }
  if (c->hosts.size() < hosts_max) {
    c->hosts.push_back({key, 1});
    c->host_hashes.push_back(hash);
    return;
  }
  auto least =
      std::min_element(c->hosts.begin(), c->hosts.end(),
                       [](const host_count &a, const host_count &b) { return a.count < b.count; });
  // The newcomer inherits the count: replacing a host counted 3 times, it starts at 4. The hash
  // must change with the name, or later lookups would miss it.
  least->host = key;
  ++least->count;
  c->host_hashes[static_cast<size_t>(least - c->hosts.begin())] = hash;
}

block_counts household_counts::snapshot(const counted &c, int64_t day, int64_t now) const {
  block_counts out;
  // Counts of an earlier day read as zero here; the reset itself waits for the next count().
  if (c.day == day) {
    out.blocked_today = c.blocked_today;
    out.refused_today = c.refused_today;
    out.top_hosts = c.hosts;
    // Hosts are unique in a table: the order is total.
    std::sort(out.top_hosts.begin(), out.top_hosts.end(),
              [](const host_count &a, const host_count &b) {
                if (a.count != b.count) return a.count > b.count;
                return a.host < b.host;
              });
    if (out.top_hosts.size() > HOUSEHOLD_TOP_HOSTS) out.top_hosts.resize(HOUSEHOLD_TOP_HOSTS);
  }
  const int64_t hour = hour_of(now);
  for (int i = 0; i < HOUSEHOLD_HOURS; ++i) {
    const int64_t h = hour - (HOUSEHOLD_HOURS - 1) + i;
    const size_t slot =
        static_cast<size_t>(((h % HOUSEHOLD_HOURS) + HOUSEHOLD_HOURS) % HOUSEHOLD_HOURS);
    // A slot last written for another hour is stale, and its place in the chart stays 0.
    if (c.hour_of[slot] == h) out.blocked_per_hour[static_cast<size_t>(i)] = c.hour_count[slot];
  }
  return out;
}

void household_counts::note_block(std::string_view address, std::string_view host, int64_t now) {
  // One lock spans both updates, so view() can't see a block in the device's counts but not in the
  // household's.
  std::lock_guard lock(mutex_);
  const int64_t day = local_day(now);
  count(&device_for(address, now).counts, host, HOUSEHOLD_DEVICE_HOSTS_MAX, false, day, now);
  count(&household_, host, HOUSEHOLD_HOSTS_MAX, false, day, now);
}

void household_counts::note_refusal(std::string_view address, std::string_view host, int64_t now) {
  std::lock_guard lock(mutex_);
  const int64_t day = local_day(now);
  count(&device_for(address, now).counts, host, HOUSEHOLD_DEVICE_HOSTS_MAX, true, day, now);
  count(&household_, host, HOUSEHOLD_HOSTS_MAX, true, day, now);
}

void household_counts::note_handshake(std::string_view address, bool completed, int64_t now) {
  std::lock_guard lock(mutex_);
  device_for(address, now).trust = completed ? DEVICE_TRUST_YES : DEVICE_TRUST_NO;
}

household_view household_counts::view(std::string_view address, int64_t now) const {
  std::lock_guard lock(mutex_);
  const int64_t day = local_day(now);
  household_view out;
  // Cut as device_for() cuts it, or a long address would never match its entry.
  out.address = std::string(address.substr(0, HOUSEHOLD_ADDRESS_MAX));
  out.hour_start = hour_of(now) * 3600;
  // Searches without device_for(), so viewing neither adds a device nor evicts one; an unknown
  // address gets zero counts.
  for (const device &d : devices_) {
    if (d.address == out.address) {
      out.trust = d.trust;
      out.device = snapshot(d.counts, day, now);
      break;
    }
  }
  out.household = snapshot(household_, day, now);
  return out;
}

size_t household_counts::device_count() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

void household_note_block(std::string_view address, std::string_view host) {
  g_household.note_block(address, host, wall_now());
}

void household_note_refusal(std::string_view address, std::string_view host) {
  g_household.note_refusal(address, host, wall_now());
}

void household_note_handshake(std::string_view address, bool completed) {
  g_household.note_handshake(address, completed, wall_now());
}

household_view household_view_for(std::string_view address) {
  household_view view = g_household.view(address, wall_now());
  // The source's answer, where it has one; else the last handshake's.
  if (const device_trust_source source = g_trust_source.load()) {
    const device_trust trust = source(address);
    if (trust != DEVICE_TRUST_UNKNOWN) view.trust = trust;
  }
  return view;
}

void household_set_trust_source(device_trust_source source) { g_trust_source.store(source); }

// Device information: facts about the machine (processor id, disk serial, hardware and IP addresses,
// operating system, host name, first partition, host id) gathered once at process start into a
// `DeviceInfo` record (the process's `MFP`), and `GetCtx`, which puts them into call metadata.
//
// The facts come through a SystemInfoSource so that tests can script them; NewLinuxSystemInfoSource reads
// the running Linux system. GatherDeviceInfo is not thread-safe with respect to its source; the record it
// returns is a plain value, read-only after start.
#ifndef YV_PLATFORM_CORE_UTIL_DEVICE_INFO_H_
#define YV_PLATFORM_CORE_UTIL_DEVICE_INFO_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/util/status.h"

namespace yv {

// All fields are texts, empty when their source failed.
struct DeviceInfo {
  std::string CPU;   // processor id of the first processor
  std::string FDSN;  // disk serial number, upper case
  std::string HD;    // same as FDSN
  std::string LIP;   // last local (non-public) interface address, ":" written "\:"
  std::string IIP;   // last public interface address, ":" written "\:"
  std::string MAC;   // first hardware address, hex digits upper case without separators
  std::string OSV;   // "<platform> <version>(<kernel>)"
  std::string PCN;   // host name
  std::string PI;    // first partition: "<mount>\,<fs type>[\,<n>GB]"
  std::string VER;   // never filled
  std::string UUID;  // host id, upper case

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// An IPv4 or IPv6 address. IPv4 addresses are held as IPv4-mapped IPv6 (::ffff:a.b.c.d) with v4 set.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  // Parses dotted-decimal IPv4 or standard IPv6 text; nullopt when it is neither.
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress FromV4(const uint8_t b[4]);
  static IpAddress FromV6(const uint8_t b[16]);
  // True when the address has an IPv4 form (an IPv4 address or an IPv4-mapped IPv6 address).
  bool HasV4Form() const;
  bool IsLoopback() const;
  // Dotted decimal for addresses with an IPv4 form, else the shortened standard IPv6 text.
  std::string ToString() const;
};

// Whether an address counts as public: not loopback, link-local (unicast or multicast), private
// (10/8, 172.16/12, 192.168/16), and not an IPv6 address without IPv4 form.
bool IsPublicIP(const IpAddress& ip);

struct HostFacts {
  std::string platform;          // e.g. "debian"
  std::string platform_version;  // e.g. "12.5"
  std::string kernel_version;    // e.g. "6.1.0-18-amd64"; empty when unknown
  std::string host_id;           // e.g. a UUID
  std::string host_name;
};

struct PartitionFacts {
  std::string mount_point;
  std::string fs_type;
};

struct InterfaceAddressFacts {
  IpAddress address;
  bool has_netmask = false;
};

struct DiskFacts {
  std::string name;
  std::string serial;  // empty when unknown
  int partition_count = 0;
};

// The system's answers; each call may fail on its own.
class SystemInfoSource {
 public:
  virtual ~SystemInfoSource() = default;
  // Processor ids in the order the system lists the processors.
  virtual Result<std::vector<std::string>> ProcessorIds() = 0;
  virtual Result<HostFacts> Host() = 0;
  // All mounted partitions, physical or not, in the system's order.
  virtual Result<std::vector<PartitionFacts>> Partitions() = 0;
  // Total size in bytes of the file system mounted at `mount_point`.
  virtual Result<uint64_t> TotalBytes(const std::string& mount_point) = 0;
  virtual Result<std::vector<InterfaceAddressFacts>> InterfaceAddresses() = 0;
  // Hardware addresses as lower-case "aa:bb:cc:dd:ee:ff", one per interface that has one, in interface order.
  virtual Result<std::vector<std::string>> HardwareAddresses() = 0;
  // Disks of the block-device inventory, in inventory order.
  virtual Result<std::vector<DiskFacts>> BlockDevices() = 0;
};

// The running Linux system. `root` prefixes the files it reads (/proc, /sys, /etc, /run); "" for the real
// system. Processor ids come from CPUID on x86 (the feature and signature words, as 16 hex digits), else from
// the "Serial" line of /proc/cpuinfo; the host id from /sys/class/dmi/id/product_uuid, else /etc/machine-id,
// else /proc/sys/kernel/random/boot_id; disk serials from the udev database, else /sys/block/*/device/serial.
std::unique_ptr<SystemInfoSource> NewLinuxSystemInfoSource(std::string root = "");

// Gathers the record, each step on its own (a failed step leaves its fields empty). The two failures that
// the record's contract makes visible are printed to `out` without a line end: "fail to get net interfaces:
// <error>" and "Error getting block storage info: <error>".
DeviceInfo GatherDeviceInfo(SystemInfoSource& source, std::ostream& out);

using Metadata = std::multimap<std::string, std::string>;

// The nine metadata pairs of the record, in the order "x-cpu", "x-fdsn", "x-mac", "x-osv", "x-pcn",
// "x-pi", "x-lip", "x-iip", "x-uuid".
std::vector<std::pair<std::string, std::string>> DeviceMetadata(const DeviceInfo& mfp);

// `incoming` with each of the nine keys set to exactly one value, the field's text (also when empty);
// values that those keys held before are replaced, other keys stay.
Metadata GetCtx(const DeviceInfo& mfp, Metadata incoming);

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_DEVICE_INFO_H_

#pragma once

// Who the simulated module is. The demo images are made for it, and the
// tests that check them read the same values.

namespace zarn::sim {

constexpr char kSocId[] = "i.MX8MM";
constexpr char kMachine[] = "Zarn demo carrier with i.MX8MM module";
constexpr int kProductId = 55;            // the first i.MX8MM product id
constexpr char kVersion[] = "V1.1A";
constexpr char kSerial[] = "06180042";
constexpr char kFullProductNumber[] = "00551100";
constexpr char kHostName[] = "zarn-module";

// The eMMC: a user area of a few GiB and two 4 MiB boot areas; the
// configuration block sits in the last 512 bytes of boot area 0.
constexpr long long kEmmcUserBytes = 4LL << 30;
constexpr long long kEmmcBootBytes = 4LL << 20;
// The boot loader environment in boot area 0, clear of the boot loader (at
// 33 KiB) and of the configuration block.
constexpr char kFwEnvConfig[] = "/dev/mmcblk0boot0 0x3F0000 0x2000\n";

// Ethernet: "eth0" is one end of a veth pair whose other end ("lab0") is the
// lab network's side, where the zeroconf lab server answers.
constexpr char kEthAddress[] = "192.168.77.2/24";
constexpr char kLabAddress[] = "192.168.77.1";
constexpr char kLabAddressCidr[] = "192.168.77.1/24";
constexpr char kLabHost[] = "zarn-lab.local";
constexpr char kLabServiceName[] = "Demo Lab Server";
constexpr char kLabFeedPath[] = "/lab/image_list.json";

// The USB stick.
constexpr char kUsbDisk[] = "sda";

} // namespace zarn::sim

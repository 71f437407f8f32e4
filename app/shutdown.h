#pragma once

// Commands of the reboot system call.
constexpr int ZARN_RB_AUTOBOOT = 0x01234567;
constexpr int ZARN_RB_POWER_OFF = 0x4321FEDC;

// The event loop's exit codes that end the installer on purpose: the exit
// and completion boxes choose between them. Any code but ExitReboot (0 when
// the loop ended otherwise) powers the module off.
enum ExitCode : int { ExitReboot = 1, ExitPowerOff = 2 };

// The reboot system call's command for the event loop's exit code.
int shutdownCommandForExitCode(int exitCode);

// Takes the network down, saves the clock, unmounts everything, syncs and
// powers the module off or reboots it. Returns only when the reboot call
// fails. Outside a device build it only logs what it would run: the shutdown
// commands act on the whole machine, not only on one namespace.
void shutdownModule(int cmd);

// True only in a device build.
bool shutdownIsReal();

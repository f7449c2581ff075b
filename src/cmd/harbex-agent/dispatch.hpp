// The command table, the one flag set every command shares, and the output rules of the entry.
//
// Wiring a command: write its handler in dispatch.cpp (one function per command, in table order)
// and name it in the command's table entry; the handler reads what it needs
// from Flags, calls its module's entry operation, Emit()s the returned document and returns; an
// error it returns is printed by the entry with status 1.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "sys/flags.hpp"
#include "sys/json.hpp"

namespace harbex::cmd {

// The 35 parsed flags; every command sees all of them and reads the ones it needs.
struct Flags {
  bool DryRun = false;
  long long WaitForPID = 0;
  std::string ServiceExecutable;
  std::string ExpectedSHA256;
  std::string BundleSHA256;
  std::string Source;
  bool RequireNativePolicyPredecessor = false;
  bool AllowUnsignedCanary = false;
  std::string BaseURL;
  std::string DeviceName;
  std::string AgentUser;
  std::string AgentHome;
  std::string ClaimToken;
  std::string InstallProfile;
  std::string AgentVersion;
  unsigned long long ReleaseSequence = 0;
  std::string ReleaseVersion;
  bool RestoreAdmittedActive = false;
  long long ActivationDelayMS = 0;
  std::string RuntimeTransactionRoot;
  std::string RuntimeTransactionHelper;
  std::string RuntimeTransactionID;
  std::string Config;
  std::string RecoveryEnvelope;
  std::string RecoveryVerifier;
  std::string RecoveryPublicKey;
  std::string RecoveryCheckpoint;
  std::string RecoveryPinnedSPKI;
  std::string RecoveryVersion;
  std::string RecoverySourceCommit;
  std::string RecoveryArtifactSHA256;
  std::string RecoveryInstallerSHA256;
  unsigned long long RecoverySequence = 0;
  unsigned long long RecoveryArtifactSize = 0;
  unsigned long long RecoveryInstallerSize = 0;
};

// Binds the 35 flags of `flags` to `set` with their defaults and usage texts.
void DefineFlags(sys::FlagSet& set, Flags& flags);

using Handler = sys::Status (*)(const Flags&);
struct Command {
  std::string_view name;
  Handler handler;
};

// The 30 commands in the order "commands" prints them.
std::span<const Command> CommandTable();

// Runs the command's handler.
sys::Status RunCommand(const Command& command, const Flags& flags);

// The command word and the arguments left for the flag set. No argument, or a first argument
// beginning with "-", is "run" with every argument left for the flags.
struct ParsedCommand {
  const Command* command = nullptr;
  std::vector<std::string> rest;
};
sys::Result<ParsedCommand> parseCommand(const std::vector<std::string>& args);

// Writes all of `text` to standard output with write(2), unbuffered so that it lands before
// anything a child sharing the descriptor writes; a failure is ignored.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);
// The command's one document: two-space indent, final newline.
void Emit(const sys::Json& value);

}  // namespace harbex::cmd

// Where the module's debug output goes. Without --debug-log every run gets a file of
// its own beside the user's other state files, so a folder that cannot be written
// does not stop a command and two runs never write into one file.
#pragma once

#include <string>

namespace dmrhost {

// For help texts: the folder of the per-run logs.
constexpr char kDebugLogFolderHelp[] = "$XDG_STATE_HOME/dmrhost/ or ~/.local/state/dmrhost/";

// A new name for this run's log, "COMMAND-YYYYmmdd-HHMMSS-PID.log": in the state
// folder (made when missing), else in the current folder when that can be written.
// Empty with *error saying what to do when neither can.
std::string DefaultDebugLog(const std::string& command, std::string* error);

// Sends the debug output to *path. A chosen file is emptied; otherwise the file is
// made anew and never one that is there already (another name is taken then, into
// *path). False with *error (what failed and what to do) when it cannot be written.
bool StartDebugLog(std::string* path, bool chosen, std::string* error);

}  // namespace dmrhost

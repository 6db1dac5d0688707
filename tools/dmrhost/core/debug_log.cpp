/*
 * Chooses and opens the file that takes the module's debug output. DefaultDebugLog makes up a name
 * for this run, in the state folder or else the current one, but creates no file; StartDebugLog
 * later creates or empties the file and hands its path to host::DebugToFile. Because time passes
 * between the two, the name can be taken by then, so StartDebugLog may change the path it was
 * given. Errors come back as text that tells the user which option helps.
 */
#include "core/debug_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "host/debug.h"

namespace dmrhost {
namespace {

namespace fs = std::filesystem;

// $XDG_STATE_HOME/dmrhost, or ~/.local/state/dmrhost (an XDG_STATE_HOME that is not
// absolute is to be ignored); empty when there is no home either.
std::string StateFolder() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/dmrhost";
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; the password database is asked then.
    if (!home || !*home) {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    return home && *home ? std::string(home) + "/.local/state/dmrhost" : std::string();
}

// The folder there and writable; false with *why otherwise.
bool UsableFolder(const std::string& folder, std::string* why) {
    // A folder that exists already is no error here, and the error_code form reports failure
    // without throwing.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        *why = ec.message();
        return false;
    }
    // Making a file in a folder takes both write and search permission, hence the two bits.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

// The pid keeps apart two runs of one command that start within the same second.
std::string RunName(const std::string& command) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return command + "-" + stamp + "-" + std::to_string(getpid());
}

std::string HintFor(const std::string& path, int err) {
    return "cannot write the debug log '" + path + "' (" + std::strerror(err) +
           "); name a file that can be written with --debug-log FILE (/dev/null for none), or leave the option "
           "out for a new file per run in " +
           kDebugLogFolderHelp;
}

}  // namespace

std::string DefaultDebugLog(const std::string& command, std::string* error) {
    const std::string name = RunName(command) + ".log";
    const std::string folder = StateFolder();
    // Stays as the reason when StateFolder gave nothing, since UsableFolder is not called then.
    std::string why = "no home folder";
    if (!folder.empty() && UsableFolder(folder, &why)) return folder + "/" + name;
    if (access(".", W_OK | X_OK) == 0) {
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        // Without a name for the current folder the relative path still works, as long as the
        // process does not change folder.
        return ec ? "./" + name : (here / name).string();
    }
    *error = "no folder for the debug log: " + (folder.empty() ? std::string("the state folder") : "'" + folder + "'") +
             " cannot be used (" + why +
             ") and the current folder cannot be written; name a file with --debug-log FILE (/dev/null for none)";
    return {};
}

bool StartDebugLog(std::string* path, bool chosen, std::string* error) {
    // Cuts off the four characters of ".log" so that the number goes before it: "x.log" is
    // followed by "x-2.log", then "x-3.log".
    if (!chosen) {
        // Exclusive: a file of that name belongs to another run.
        const std::string base = path->size() > 4 ? path->substr(0, path->size() - 4) : *path;
        int fd = -1;
        for (int n = 2; (fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) < 0; ++n) {
            // An existing file leads to the next name; another error ends the search at once. The
            // last name tried is "-100", where n is already 101, so 100 names are tried in all.
            if (errno != EEXIST || n > 100) {
                *error = HintFor(*path, errno);
                return false;
            }
            *path = base + "-" + std::to_string(n) + ".log";
        }
        ::close(fd);
    } else {
        // Opening the file here first gives an errno to report and empties what an earlier run
        // left; the descriptor is closed again because the module is given the path.
        const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = HintFor(*path, errno);
            return false;
        }
        ::close(fd);
    }
    if (!host::DebugToFile(*path)) {
        *error = HintFor(*path, errno);
        return false;
    }
    return true;
}

}  // namespace dmrhost

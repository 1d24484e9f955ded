#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trojki::testing {

// Where the program's standard output goes: a pipe that the test reads; no
// descriptor 1 at all; a pipe whose reading end is already closed; /dev/full,
// where every write fails with ENOSPC.
enum class Console { pipe, closed, reader_gone, full };

struct RunOptions {
    std::string input;
    // Standard input closed, or "/" (which read(2) refuses with EISDIR);
    // standard error closed; SIGINT ignored, as nohup and a shell's
    // background jobs start the program.
    bool stdin_closed = false, stdin_directory = false, stderr_closed = false, sigint_ignored = false;
    // Standard error on a pseudo-terminal whose foreground the program is in,
    // as at an interactive shell, this many columns wide (0: unknown);
    // RunResult::err is what reached it.
    bool stderr_terminal = false;
    unsigned short terminal_columns = 0;
    // No /dev in the root, as in a bare chroot.
    bool without_dev = false;
    Console console = Console::pipe;
    // When set, "/" is a fresh tmpfs of this size instead of the test's
    // directory, so the disk can fill; nothing in it outlives the run.
    std::string tmpfs_size;
    // When set, "/" is a sparse 1 TB ext4 disk on a loop device, its blocks
    // kept in a tmpfs of this size: once that is full, writeback fails, as on
    // a dying disk. Needs root.
    std::string failing_disk;
    // With failing_disk: "/" is an overlay whose upper layer is on that disk,
    // as a container's "/" is.
    bool overlay = false;
    // When set, "/" is this file system image, made by the test, on a loop
    // device: it outlives the run. Needs root, as failing_disk does.
    std::filesystem::path disk_image;
    // When set, the program runs under strace with this fault injected, as
    // strace -e inject=… takes it.
    std::string inject;
    // Under strace, its trace kept in the root's /trace.txt.
    bool trace = false;
    // When set, the limit on the size of a file it writes (ulimit -f).
    rlim_t file_size_limit = RLIM_INFINITY;
    // Called with the program's pid once the whole prompt has been read and
    // before any input is sent.
    std::function<void(pid_t)> at_prompt;
    // Called with the program's pid once its input is sent, while it runs;
    // then it is sent SIGCONT, so that a run stopped there goes on.
    std::function<void(pid_t)> while_running;
};

struct RunResult {
    std::string setup_error;  // set when the private root could not be made
    // The exit status, or -1 when killed by a signal; that signal, or 0.
    int exit_status = -1, signal = 0;
    std::string out, err;
    // The run's "/", opened as the program started, and readable while this
    // result lives, when the run and its disk are gone. Where the run ended
    // before that, as only a run that cannot read its input may, it is the
    // directory the root was made in: the same files, unless the run had a
    // disk of its own.
    std::filesystem::path root;
    // Owns the descriptor behind `root`: it holds no pointer, only a deleter
    // that closes the descriptor once the last copy of the result is gone.
    std::shared_ptr<void> root_fd;
};

// A fresh directory for one test's private root or scratch files, in the
// tmpfs that the suite mounted in its own mount namespace at start (main, in
// private_root.cpp): however the suite ends, SIGKILL included, the kernel
// takes the tmpfs and all in it along with the namespace.
std::filesystem::path make_private_root();

// Why this machine forbids private roots (it lets the suite make no
// namespaces), or "" where it allows them.
std::string private_roots_forbidden();

// Runs `executable` with its own "/" (a mount namespace of the run's own,
// the system's /usr, /dev and /proc and the build tree bound in, then
// chroot), so that its "/trojki_pi.txt" is `root`/trojki_pi.txt and never
// the machine's. A hung run is left to CTest's TIMEOUT, which ends the
// suite and so the program.
RunResult run_in_private_root(const std::filesystem::path& root, const std::filesystem::path& executable, const RunOptions& options);

// Where a private root cannot be made (a container's seccomp profile refuses
// namespaces; a chroot's "/" is not a mount point), the tests that need one
// skip, saying `reason`, unless TROJKI_REQUIRE_PRIVATE_ROOT is set to
// anything but "" or "0": then they fail, so that a run that must prove every
// case cannot pass short. The caller returns right after.
void skip_or_fail(const std::string& reason);

// Whether this process is root in the machine's own user namespace, the only
// place where a disk image can be mounted.
bool machine_root();

// Runs a tool with these arguments, no shell between, and gives its exit
// status, or -1 where it could not be started or did not exit.
int run_tool(const std::vector<std::string>& arguments);

}  // namespace trojki::testing

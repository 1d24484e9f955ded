#include "private_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace trojki::testing {
namespace fs = std::filesystem;
namespace {

// The system's entries that the program needs inside its root. The build
// tree is bound in too, so that a build counting its lines (the coverage
// preset) can write its counts.
constexpr std::array system_entries{"bin", "sbin", "lib", "lib32", "lib64", "usr", "dev", "proc"};
constexpr std::size_t prompt_size = std::string_view("\nTrojki pitagorejskie by Ruvelo\nPodaj zakres liczby N: ").size();

// Why the suite has no namespaces of its own, or "" where it has them.
std::string no_namespaces;

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe make_pipe()
{
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw fs::filesystem_error("pipe2", std::error_code(errno, std::generic_category()));
    }
    return {ends[0], ends[1]};
}

// A pseudo-terminal: its master for reading, its slave for writing.
Pipe make_terminal()
{
    Pipe ends;
    if (openpty(&ends.read, &ends.write, nullptr, nullptr, nullptr) != 0 ||
        fcntl(ends.read, F_SETFD, FD_CLOEXEC) != 0 || fcntl(ends.write, F_SETFD, FD_CLOEXEC) != 0) {
        throw fs::filesystem_error("openpty", std::error_code(errno, std::generic_category()));
    }
    return ends;
}

bool write_file(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return fd >= 0 && close(fd) == 0 && written;
}

std::string failed(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

// Forks the PID namespace's first process and, under it, the process that
// runs the tests. Each waits for its child and ends as it did; the first
// process also reaps what is orphaned in the namespace, and dies with the
// process above it (PR_SET_PDEATHSIG), taking every program in it along.
void fork_init_and_suite()
{
    std::array<int, 2> above_alive{};
    if (pipe2(above_alive.data(), O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    for (int level = 0; level < 2; ++level) {
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            std::exit(1);
        }
        if (child > 0) {
            int status = 0;
            for (pid_t ended = 0; ended != child;) {
                if ((ended = waitpid(-1, &status, 0)) < 0 && errno != EINTR) {
                    _exit(1);
                }
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        if (level == 0) {
            // Killed before it asked to die with it, the process above has
            // closed its end of the pipe.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(above_alive[1]);
            pollfd above{above_alive[0], POLLIN, 0};
            if (poll(&above, 1, 0) != 0) {
                _exit(1);
            }
        }
    }
}

// A user namespace where needed, then a mount and a PID namespace that the
// suite owns, in which /proc and the roots' tmpfs are mounted: "" once
// done, or why not.
std::string enter_suite_namespaces()
{
    const std::string uid = std::to_string(getuid());
    const std::string gid = std::to_string(getgid());
    // Root needs no user namespace, and may mount a disk image only outside one.
    if (!machine_root()) {
        if (unshare(CLONE_NEWUSER) != 0) {
            return failed("unshare");
        }
        if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", "0 " + uid + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + gid + " 1")) {
            return failed("writing the id maps");
        }
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
        return failed("unshare");
    }
    fork_init_and_suite();
    // Nothing mounted from here on may reach the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failed("making / private");
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return failed("mounting the suite's /proc");
    }
    if (mount("tmpfs", TROJKI_SCRATCH_DIR, "tmpfs", 0, "mode=0700") != 0) {
        return failed("mounting the roots' tmpfs on " TROJKI_SCRATCH_DIR);
    }
    return {};
}

// The machine forbids what a private root needs (no namespaces here): the
// tests that need one may skip. Any other failed step fails them.
constexpr char forbidden_mark = '!';

[[noreturn]] void fail_setup(int status_fd, const std::string& message)
{
    [[maybe_unused]] const ssize_t reported = write(status_fd, message.data(), message.size());
    _exit(127);
}

void mount_or_fail(const char* source, const fs::path& target, const char* type, unsigned long flags,
                   const std::string& data, int status_fd)
{
    if (mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
        fail_setup(status_fd, failed(std::string("mounting ") + source + " on " + target.string()));
    }
}

void tool_or_fail(const std::vector<std::string>& arguments, int status_fd)
{
    if (run_tool(arguments) != 0) {
        fail_setup(status_fd, arguments.front() + " failed, or was not found on PATH");
    }
}

// In a mount namespace of the run's own, whose mounts and loop devices go
// with it: the disk asked for (mount(8) sets each loop device to free itself
// once unmounted), the system's entries bound in, then chroot.
void enter_private_root(const fs::path& root, const fs::path& executable, const RunOptions& options,
                        int status_fd)
{
    if (!no_namespaces.empty()) {
        fail_setup(status_fd, forbidden_mark + no_namespaces);
    }
    if (unshare(CLONE_NEWNS) != 0) {
        fail_setup(status_fd, failed("unshare"));
    }
    if (!options.tmpfs_size.empty()) {
        mount_or_fail("tmpfs", root, "tmpfs", 0, "size=" + options.tmpfs_size, status_fd);
    }
    if (!options.failing_disk.empty()) {
        // The image must be in its store: on a real disk, a failing disk
        // would be a terabyte written.
        const std::string image = root / "disk";
        mount_or_fail("tmpfs", root, "tmpfs", 0, "size=" + options.failing_disk, status_fd);
        tool_or_fail({"truncate", "-s", "1T", image}, status_fd);
        tool_or_fail({"mkfs.ext4", "-q", "-N", "1024", "-m", "0", image}, status_fd);
        tool_or_fail({"mount", "-o", "loop", image, root}, status_fd);
    }
    if (options.overlay) {
        const fs::path layers = root / "layers";
        std::error_code ignored;  // a directory not made is said by the mount
        for (const char* layer : {"lower", "upper", "work"}) {
            fs::create_directories(layers / layer, ignored);
        }
        mount_or_fail("overlay", root, "overlay", 0,
                      "lowerdir=" + (layers / "lower").string() + ",upperdir=" + (layers / "upper").string() +
                          ",workdir=" + (layers / "work").string(),
                      status_fd);
    }
    if (!options.disk_image.empty()) {
        tool_or_fail({"mount", "-o", "loop", options.disk_image, root}, status_fd);
    }
    for (const char* name : system_entries) {
        const fs::path system = fs::path("/") / name;
        std::error_code ignored;
        if (fs::is_symlink(system, ignored)) {
            fs::create_symlink(fs::read_symlink(system), root / name, ignored);
        } else if (fs::is_directory(system, ignored)) {
            fs::create_directory(root / name, ignored);
            mount_or_fail(system.c_str(), root / name, nullptr, MS_BIND | MS_REC, "", status_fd);
        }
    }
    const fs::path build_tree = root / fs::path(TROJKI_BUILD_DIR).relative_path();
    std::error_code ignored;
    fs::create_directories(build_tree, ignored);
    mount_or_fail(TROJKI_BUILD_DIR, build_tree, nullptr, MS_BIND, "", status_fd);
    close(open((root / "trojki").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
    mount_or_fail(executable.c_str(), root / "trojki", nullptr, MS_BIND, "", status_fd);
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
        fail_setup(status_fd, failed("chroot"));
    }
}

void set_console(const RunOptions& options, const Pipe& in, const Pipe& out, const Pipe& err, int status_fd)
{
    const bool ok = [&] {
        const int input = options.stdin_directory ? open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : in.read;
        if (options.stdin_closed ? close(in.read) != 0 || close(0) != 0 : dup2(input, 0) < 0) {
            return false;
        }
        switch (options.console) {
        case Console::pipe:
            return dup2(out.write, 1) >= 0;
        case Console::closed:
            return close(1) == 0;
        case Console::reader_gone: {
            const Pipe orphan = make_pipe();
            return close(orphan.read) == 0 && dup2(orphan.write, 1) >= 0;
        }
        case Console::full:
            return dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), 1) >= 0;
        }
        return false;
    }();
    // The terminal as its session's controlling one puts the program in the
    // terminal's foreground.
    const bool terminal_ok = !options.stderr_terminal || ioctl(err.write, TIOCSCTTY, 0) == 0;
    if (!ok || !terminal_ok || (options.stderr_closed ? close(2) != 0 : dup2(err.write, 2) < 0)) {
        fail_setup(status_fd, failed("setting up the console"));
    }
}

// Reads `fd` to its end, or `limit` bytes.
std::string read_all(int fd, std::size_t limit = SIZE_MAX)
{
    std::string text;
    std::array<char, 4096> chunk{};
    while (text.size() < limit) {
        const ssize_t got = read(fd, chunk.data(), std::min(chunk.size(), limit - text.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// The program's whole session, strace's tracee with it, is killed and reaped
// on every way out of the run. Only a pid that fork(2) gave is ever signalled.
struct Reaper {
    pid_t pid;
    int status = 0;
    bool reaped = false;
    ~Reaper()
    {
        if (!reaped) {
            if (kill(-pid, SIGKILL) != 0) {
                kill(pid, SIGKILL);  // not yet its own session's leader
            }
            wait();
        }
    }
    int wait()
    {
        while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        return status;
    }
};

}  // namespace

RunResult run_in_private_root(const fs::path& root, const fs::path& executable, const RunOptions& options)
{
    // A program that stops reading early must fail our write, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    const Pipe in = make_pipe();
    const Pipe out = make_pipe();
    const Pipe err = options.stderr_terminal ? make_terminal() : make_pipe();
    const Pipe status = make_pipe();

    const pid_t child = fork();
    if (child == 0) {
        // A session of its own, killed whole; with a terminal, that
        // terminal's foreground.
        setsid();
        // An ignored signal stays ignored across exec: give the program the
        // default a shell gives it, so that it has to ignore SIGPIPE itself.
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGINT, options.sigint_ignored ? SIG_IGN : SIG_DFL);
        for (int signal : {SIGTERM, SIGHUP}) {
            std::signal(signal, SIG_DFL);
        }
        enter_private_root(root, executable, options, status.write);
        set_console(options, in, out, err, status.write);
        const rlimit file_size{options.file_size_limit, options.file_size_limit};
        if (options.file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
            fail_setup(status.write, failed("setrlimit"));
        }
        if (!options.inject.empty() || options.trace) {
            // LeakSanitizer cannot work under ptrace(2), as strace runs it.
            const char* sanitizer = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0").c_str(), 1);
            // -e trace=all where nothing is injected: the same call, with no fault.
            const std::string expression = options.inject.empty() ? "-etrace=all" : "-einject=" + options.inject;
            execl("/usr/bin/strace", "strace", "-f", "-o", options.trace ? "/trace.txt" : "/dev/null",
                  expression.c_str(), "/trojki", static_cast<char*>(nullptr));
            fail_setup(status.write, failed("exec strace"));
        }
        execl("/trojki", "trojki", static_cast<char*>(nullptr));
        fail_setup(status.write, failed("exec"));
    }
    for (int fd : {in.read, out.write, err.write, status.write}) {
        close(fd);
    }
    RunResult result;
    if (child < 0) {
        result.setup_error = failed("fork");
        for (int fd : {in.write, out.read, err.read, status.read}) {
            close(fd);
        }
        return result;
    }
    Reaper program{child};
    result.setup_error = read_all(status.read);
    if (result.setup_error.starts_with(forbidden_mark)) {
        result.setup_error.erase(0, 1);
        result.setup_forbidden = true;
    }
    if (result.setup_error.empty()) {
        if (options.at_prompt) {
            result.out = read_all(out.read, prompt_size);
            options.at_prompt(child);
        }
        // A program that ends before reading it all is the test's to judge.
        [[maybe_unused]] const ssize_t sent = write(in.write, options.input.data(), options.input.size());
        close(in.write);
        result.out += read_all(out.read);
        result.err = read_all(err.read);
    } else {
        close(in.write);
    }
    for (int fd : {out.read, err.read, status.read}) {
        close(fd);
    }
    const int ended = program.wait();
    result.exit_status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
    result.signal = WIFSIGNALED(ended) ? WTERMSIG(ended) : 0;
    return result;
}

fs::path make_private_root()
{
    std::string name = TROJKI_SCRATCH_DIR "/root-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        throw fs::filesystem_error("mkdtemp", name, std::error_code(errno, std::generic_category()));
    }
    return name;
}

bool machine_root()
{
    // The machine's own user namespace maps every id to itself.
    std::ifstream map("/proc/self/uid_map");
    std::uint64_t inside = 1, outside = 1, count = 0;
    return geteuid() == 0 && map >> inside >> outside >> count && inside == 0 && outside == 0 &&
           count == 4'294'967'295;
}

void skip_or_fail(const std::string& reason)
{
    const char* required = std::getenv("TROJKI_REQUIRE_PRIVATE_ROOT");
    if (required != nullptr && *required != '\0' && std::string_view(required) != "0") {
        GTEST_FAIL() << reason;
    } else {
        GTEST_SKIP() << reason;
    }
}

int run_tool(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t tool = -1;
    int status = 0;
    const bool ran = posix_spawnp(&tool, argv[0], &quiet, nullptr, argv.data(), environ) == 0 &&
                     waitpid(tool, &status, 0) == tool;
    posix_spawn_file_actions_destroy(&quiet);
    return ran && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace trojki::testing

// The suite runs in namespaces of its own, so that whatever it mounts, and
// every program it starts, goes with it however it ends.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    trojki::testing::no_namespaces = trojki::testing::enter_suite_namespaces();
    return RUN_ALL_TESTS();
}

#include "private_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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
// The machine forbids what a private root needs (no namespaces here): the
// tests that need one may skip. Any other failed step fails them.
constexpr char forbidden_mark = '!';

// Why the suite has no namespaces of its own, or "" where it has them.
std::string no_namespaces;

std::string failed(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

struct Pipe {
    int read = -1;
    int write = -1;
};

// A pipe, or a pseudo-terminal (its master to read, its slave to write).
Pipe make_pipe(bool terminal = false)
{
    std::array<int, 2> ends{};
    if (terminal ? openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr) != 0 ||
                       fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0
                 : pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw fs::filesystem_error(failed("making a pipe"), std::error_code(errno, std::generic_category()));
    }
    return {ends[0], ends[1]};
}

std::vector<char*> argument_vector(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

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
void enter_private_root(const fs::path& root, const fs::path& executable, const RunOptions& options, int status_fd)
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
    std::error_code ignored;  // a directory not made is said by the mount on it
    if (options.overlay) {
        const std::string layers = root / "layers/";
        for (const char* layer : {"lower", "upper", "work"}) {
            fs::create_directories(layers + layer, ignored);
        }
        mount_or_fail("overlay", root, "overlay", 0,
                      "lowerdir=" + layers + "lower,upperdir=" + layers + "upper,workdir=" + layers + "work", status_fd);
    }
    if (!options.disk_image.empty()) {
        tool_or_fail({"mount", "-o", "loop", options.disk_image, root}, status_fd);
    }
    for (const char* name : system_entries) {
        const fs::path system = fs::path("/") / name;
        if (fs::is_symlink(system, ignored)) {
            fs::create_symlink(fs::read_symlink(system), root / name, ignored);
        } else if (fs::is_directory(system, ignored)) {
            fs::create_directory(root / name, ignored);
            mount_or_fail(system.c_str(), root / name, nullptr, MS_BIND | MS_REC, "", status_fd);
        }
    }
    const fs::path build_tree = root / fs::path(TROJKI_BUILD_DIR).relative_path();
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
    int output = out.write;
    if (options.console == Console::full) {
        output = open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (options.console == Console::reader_gone) {
        const Pipe orphan = make_pipe();
        close(orphan.read);
        output = orphan.write;
    }
    const int input = options.stdin_directory ? open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : in.read;
    // The terminal as its session's controlling one puts the program in the
    // terminal's foreground.
    if ((options.stdin_closed ? close(in.read) != 0 || close(0) != 0 : dup2(input, 0) < 0) ||
        (options.console == Console::closed ? close(1) != 0 : dup2(output, 1) < 0) ||
        (options.stderr_terminal && ioctl(err.write, TIOCSCTTY, 0) != 0) ||
        (options.stderr_closed ? close(2) != 0 : dup2(err.write, 2) < 0)) {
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
        if (got == 0 || (got < 0 && errno != EINTR)) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    return text;
}

// The program's whole session, strace's tracee with it, is killed and reaped
// on every way out of the run. Only a pid that fork(2) gave is signalled.
struct Reaper {
    pid_t pid;
    int status = 0;
    bool reaped = false;
    ~Reaper()
    {
        if (!reaped && kill(-pid, SIGKILL) != 0) {
            kill(pid, SIGKILL);  // not yet its own session's leader
        }
        wait();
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
    const Pipe err = make_pipe(options.stderr_terminal);
    const Pipe status = make_pipe();

    const pid_t child = fork();
    if (child == 0) {
        // A session of its own, killed whole; with a terminal, that
        // terminal's foreground.
        setsid();
        // An ignored signal stays ignored across exec: give the program the
        // defaults a shell gives it, so that it has to ignore SIGPIPE itself.
        for (int signal : {SIGPIPE, SIGTERM, SIGHUP}) {
            std::signal(signal, SIG_DFL);
        }
        std::signal(SIGINT, options.sigint_ignored ? SIG_IGN : SIG_DFL);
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
    result.setup_forbidden = result.setup_error.starts_with(forbidden_mark);
    if (result.setup_forbidden) {
        result.setup_error.erase(0, 1);
    } else if (result.setup_error.empty()) {
        if (options.at_prompt) {
            result.out = read_all(out.read, prompt_size);
            options.at_prompt(child);
        }
        // A program that ends before reading it all is the test's to judge.
        [[maybe_unused]] const ssize_t sent = write(in.write, options.input.data(), options.input.size());
        close(in.write);
        if (options.while_running) {
            options.while_running(child);
            kill(child, SIGCONT);
        }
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
        throw fs::filesystem_error(failed("mkdtemp"), name, std::error_code(errno, std::generic_category()));
    }
    return name;
}

bool machine_root()
{
    // The machine's own user namespace maps every id to itself.
    std::ifstream map("/proc/self/uid_map");
    std::uint64_t inside = 1, outside = 1, count = 0;
    return geteuid() == 0 && map >> inside >> outside >> count && inside == 0 && outside == 0 && count == 4'294'967'295;
}

void skip_or_fail(const std::string& reason)
{
    const char* required = std::getenv("TROJKI_REQUIRE_PRIVATE_ROOT");
    if (required != nullptr && *required != '\0' && std::string_view(required) != "0") {
        GTEST_FAIL() << reason;
    }
    GTEST_SKIP() << reason;
}

int run_tool(const std::vector<std::string>& arguments)
{
    pid_t tool = -1;
    int status = 0;
    const bool ran = posix_spawnp(&tool, arguments.front().c_str(), nullptr, nullptr,
                                  argument_vector(arguments).data(), environ) == 0 &&
                     waitpid(tool, &status, 0) == tool;
    return ran && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace trojki::testing

// The suite runs in a mount and a PID namespace of its own (with a user
// namespace where it is not the machine's root), which unshare(1) makes,
// with their own /proc, and which die with it: every mount made in them,
// with the loop devices mount(8) set to free themselves, and every program
// started there goes too, however the suite ends, SIGKILL included. The roots
// are in a tmpfs mounted there, on a directory that the build made.
int main(int argc, char** argv)
{
    using namespace trojki::testing;
    if (std::getenv("TROJKI_SUITE_NAMESPACES") == nullptr || getpid() != 1) {
        std::vector<std::string> unshare{"unshare", "--mount-proc", "--pid", "--kill-child"};
        if (!machine_root()) {
            unshare.push_back("--map-root-user");
        }
        std::vector<std::string> probe = unshare;
        probe.push_back("true");
        if (run_tool(probe) == 0) {
            setenv("TROJKI_SUITE_NAMESPACES", "1", 1);
            unshare.insert(unshare.end(), {"--", fs::read_symlink("/proc/self/exe")});
            unshare.insert(unshare.end(), argv + 1, argv + argc);
            execvp("unshare", argument_vector(unshare).data());
        }
        no_namespaces = "the suite's namespaces: " + probe.front() + " failed, saying why above";
    } else if (getpid() == 1) {
        // The namespace's first process reaps what is orphaned there, and
        // ends as the suite does. The suite is not that process itself,
        // which no signal it has no handler for reaches, SIGKILL from
        // outside aside.
        const pid_t suite = fork();
        for (int status = 0; suite > 0;) {
            if (const pid_t ended = waitpid(-1, &status, 0); ended == suite || (ended < 0 && errno != EINTR)) {
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
        }
    }
    if (no_namespaces.empty() && mount("tmpfs", TROJKI_SCRATCH_DIR, "tmpfs", 0, "mode=0700") != 0) {
        no_namespaces = failed("mounting the roots' tmpfs on " TROJKI_SCRATCH_DIR);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

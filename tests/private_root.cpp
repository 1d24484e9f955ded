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

#include <algorithm>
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

std::string failed(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

struct Pipe { int read = -1, write = -1; };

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
    std::vector<char*> argv(arguments.size() + 1, nullptr);
    std::transform(arguments.begin(), arguments.end(), argv.begin(),
                   [](const std::string& argument) { return const_cast<char*>(argument.c_str()); });
    return argv;
}

// Where a step of the run's setup fails, says which on the status pipe, and
// ends the run's process before it runs the program.
void require(bool done, const std::string& step, int status_fd)
{
    if (!done) {
        const std::string message = errno != 0 ? failed(step) : step;
        [[maybe_unused]] const ssize_t reported = write(status_fd, message.data(), message.size());
        _exit(127);
    }
}

void mount_or_fail(const char* source, const fs::path& target, const char* type, unsigned long flags,
                   const std::string& data, int status_fd)
{
    require(mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0,
            std::string("mounting ") + source + " on " + target.string(), status_fd);
}

void tool_or_fail(const std::vector<std::string>& arguments, int status_fd)
{
    const bool ran = run_tool(arguments) == 0;
    errno = 0;  // a tool says why it failed itself, on standard error
    require(ran, arguments.front() + " failed, or is not on PATH", status_fd);
}

// In a mount namespace of the run's own, whose mounts and loop devices go
// with it: the disk asked for (mount(8) sets each loop device to free itself
// once unmounted), the system's entries bound in, then chroot.
void enter_private_root(const fs::path& root, const fs::path& executable, const RunOptions& options, int status_fd)
{
    require(unshare(CLONE_NEWNS) == 0, "unshare", status_fd);
    // A failing disk's image must be in its store: on a real disk, it would
    // be a terabyte written.
    if (const std::string size = options.failing_disk.empty() ? options.tmpfs_size : options.failing_disk; !size.empty()) {
        mount_or_fail("tmpfs", root, "tmpfs", 0, "size=" + size, status_fd);
    }
    if (!options.failing_disk.empty()) {
        const std::string image = root / "disk";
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
    for (const std::string_view name : system_entries) {
        const fs::path system = fs::path("/") / name;
        if (fs::is_symlink(system, ignored)) {
            fs::create_symlink(fs::read_symlink(system), root / name, ignored);
        } else if (fs::is_directory(system, ignored) && !(options.without_dev && name == "dev")) {
            fs::create_directory(root / name, ignored);
            mount_or_fail(system.c_str(), root / name, nullptr, MS_BIND | MS_REC, "", status_fd);
        }
    }
    const fs::path build_tree = root / fs::path(TROJKI_BUILD_DIR).relative_path();
    fs::create_directories(build_tree, ignored);
    mount_or_fail(TROJKI_BUILD_DIR, build_tree, nullptr, MS_BIND, "", status_fd);
    close(open((root / "trojki").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
    mount_or_fail(executable.c_str(), root / "trojki", nullptr, MS_BIND, "", status_fd);
    require(chroot(root.c_str()) == 0 && chdir("/") == 0, "chroot", status_fd);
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
    const winsize width{.ws_row = 24, .ws_col = options.terminal_columns, .ws_xpixel = 0, .ws_ypixel = 0};
    // The terminal as its session's controlling one puts the program in the
    // terminal's foreground.
    require((options.stdin_closed ? close(in.read) == 0 && close(0) == 0 : dup2(input, 0) >= 0) &&
                (options.console == Console::closed ? close(1) == 0 : dup2(output, 1) >= 0) &&
                (!options.stderr_terminal ||
                 (ioctl(err.write, TIOCSCTTY, 0) == 0 && ioctl(err.write, TIOCSWINSZ, &width) == 0)) &&
                (options.stderr_closed ? close(2) == 0 : dup2(err.write, 2) >= 0),
            "setting up the console", status_fd);
}

// Reads `fd` to its end, or `limit` bytes.
std::string read_all(int fd, std::size_t limit = SIZE_MAX)
{
    std::string text;
    std::array<char, 4096> chunk{};
    for (ssize_t got = 1; text.size() < limit && (got > 0 || (got < 0 && errno == EINTR));) {
        got = read(fd, chunk.data(), std::min(chunk.size(), limit - text.size()));
        text.append(chunk.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    return text;
}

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
        // A library that the build preloads (reprotest's libfaketime) would
        // take descriptors, print and bend the clock in the program's place.
        unsetenv("LD_PRELOAD");
        enter_private_root(root, executable, options, status.write);
        set_console(options, in, out, err, status.write);
        const rlimit file_size{options.file_size_limit, options.file_size_limit};
        require(options.file_size_limit == RLIM_INFINITY || setrlimit(RLIMIT_FSIZE, &file_size) == 0, "setrlimit",
                status.write);
        if (!options.inject.empty() || options.trace) {
            // LeakSanitizer cannot work under ptrace(2), as strace runs it.
            const char* sanitizer = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0").c_str(), 1);
            // -e trace=all where nothing is injected: the same call, with no fault.
            const std::string expression = options.inject.empty() ? "-etrace=all" : "-einject=" + options.inject;
            execl("/usr/bin/strace", "strace", "-f", "-o", options.trace ? "/trace.txt" : "/dev/null",
                  expression.c_str(), "/trojki", static_cast<char*>(nullptr));
            require(false, "exec strace", status.write);  // errno says why
        }
        execl("/trojki", "trojki", static_cast<char*>(nullptr));
        require(false, "exec", status.write);
    }
    for (int fd : {in.read, out.write, err.write, status.write}) {
        close(fd);
    }
    // Where fork failed, nothing is signalled, and no status is taken. A run
    // that an exception leaves behind ends with the suite.
    RunResult result{.setup_error = child < 0 ? failed("fork") : read_all(status.read), .root = root};
    if (result.setup_error.empty()) {
        // The program has started, and waits for its input unless it cannot
        // read it.
        const int fd = open(("/proc/" + std::to_string(child) + "/root").c_str(), O_PATH | O_CLOEXEC);
        result.root = fd >= 0 ? fs::path("/proc/self/fd/" + std::to_string(fd)) : root;
        result.root_fd = fd < 0 ? nullptr : std::shared_ptr<void>(nullptr, [fd](void*) { close(fd); });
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
    int ended = -1;
    while (child > 0 && waitpid(child, &ended, 0) < 0 && errno == EINTR) {
    }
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

std::string private_roots_forbidden() { return no_namespaces; }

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
        // Root needs no user namespace, and may mount a disk image only outside one.
        std::vector<std::string> unshare{"unshare", "--mount-proc", "--pid", "--kill-child",
                                         machine_root() ? "--mount" : "--map-root-user"};
        unshare.push_back("true");  // first, to see whether the machine allows them
        if (run_tool(unshare) == 0) {
            setenv("TROJKI_SUITE_NAMESPACES", "1", 1);
            unshare.back() = "--";
            unshare.push_back(fs::read_symlink("/proc/self/exe"));
            unshare.insert(unshare.end(), argv + 1, argv + argc);
            execvp("unshare", argument_vector(unshare).data());
        }
        no_namespaces = "the suite's namespaces: unshare failed, saying why above";
    } else if (const pid_t suite = fork(); suite > 0) {
        // The namespace's first process, which no signal it has no handler
        // for reaches (SIGKILL from outside aside), reaps what is orphaned
        // there, and ends as the suite does: the suite is not that process,
        // so that Ctrl-C, SIGTERM and abort(3) end it as ever. With no
        // handler, waitpid(2) is not interrupted.
        int status = 0;
        while (waitpid(-1, &status, 0) != suite) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    if (no_namespaces.empty() && mount("tmpfs", TROJKI_SCRATCH_DIR, "tmpfs", 0, "mode=0700") != 0) {
        no_namespaces = failed("mounting the roots' tmpfs on " TROJKI_SCRATCH_DIR);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

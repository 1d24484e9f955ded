#include "private_root.hpp"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <pty.h>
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
#include <initializer_list>
#include <fstream>
#include <string_view>

namespace trojki::testing {
namespace fs = std::filesystem;
namespace {

// The system's entries that the program needs inside its root.
constexpr std::array system_entries{"bin", "sbin", "lib", "lib32", "lib64", "usr", "dev", "proc"};
constexpr std::string_view prompt_bytes = "\nTrojki pitagorejskie by Ruvelo\nPodaj zakres liczby N: ";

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

[[noreturn]] void fail_setup(int status_fd, std::string_view step, std::string_view reason = std::strerror(errno))
{
    const std::string message = std::string(step) + ": " + std::string(reason);
    [[maybe_unused]] const ssize_t reported = write(status_fd, message.data(), message.size());
    _exit(127);
}

bool write_file(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return fd >= 0 && close(fd) == 0 && written;
}

void enter_namespaces(int status_fd, bool own_user_namespace)
{
    const std::string uid = std::to_string(getuid());
    const std::string gid = std::to_string(getgid());
    if (own_user_namespace && unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + uid + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + gid + " 1")) {
            fail_setup(status_fd, "writing the id maps");
        }
    } else if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) {
        // Root does without a user namespace where those are switched off.
        fail_setup(status_fd, "unshare");
    }
    // Nothing mounted from here on may reach the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail_setup(status_fd, "making / private");
    }
}

void bind(const fs::path& from, const fs::path& to, int status_fd)
{
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        fail_setup(status_fd, "binding " + from.string());
    }
}

// mount(8) frees the loop device once the disk is unmounted, with the run's
// namespace.
void mount_failing_disk(const fs::path& root, const std::string& store_size, bool overlay, int status_fd)
{
    const std::string image = (root / "disk").string();
    const std::string layers = root.string() + "/layers/";
    std::string make = "truncate -s 1T " + image + " && mkfs.ext4 -q -N 1024 -m 0 " + image +
                       " && mount -o loop " + image + " " + root.string();
    if (overlay) {
        make += " && mkdir " + layers + " " + layers + "lower " + layers + "upper " + layers + "work" +
                " && mount -t overlay overlay -o lowerdir=" + layers + "lower,upperdir=" + layers +
                "upper,workdir=" + layers + "work " + root.string();
    }
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, ("size=" + store_size).c_str()) != 0) {
        fail_setup(status_fd, "mounting the disk's store");
    }
    if (std::system(make.c_str()) != 0) {
        fail_setup(status_fd, make, "failed");
    }
}

void enter_private_root(const fs::path& root, const fs::path& executable,
                        const RunOptions& options, int status_fd)
{
    // Only root in the machine's own user namespace may mount an ext4 disk.
    enter_namespaces(status_fd, options.failing_disk.empty() || geteuid() != 0);
    if (!options.tmpfs_size.empty() &&
        mount("tmpfs", root.c_str(), "tmpfs", 0, ("size=" + options.tmpfs_size).c_str()) != 0) {
        fail_setup(status_fd, "mounting the tmpfs root");
    }
    if (!options.failing_disk.empty()) {
        mount_failing_disk(root, options.failing_disk, options.overlay, status_fd);
    }
    for (const char* name : system_entries) {
        const fs::path system = fs::path("/") / name;
        const fs::path inside = root / name;
        std::error_code ignored;
        if (fs::is_symlink(system, ignored)) {
            fs::create_symlink(fs::read_symlink(system), inside, ignored);
        } else if (fs::is_directory(system, ignored)) {
            fs::create_directory(inside, ignored);
            bind(system, inside, status_fd);
        }
    }
    const fs::path program = root / "trojki";
    close(open(program.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
    bind(executable, program, status_fd);
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
        fail_setup(status_fd, "chroot");
    }
}

void set_console(const RunOptions& options, const Pipe& in, const Pipe& out, const Pipe& err,
                 int status_fd)
{
    const bool ok = [&] {
        if (options.stdin_closed ? close(in.read) != 0 || close(0) != 0 : dup2(in.read, 0) < 0) {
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
    // A session of its own, with the terminal as its controlling one, puts the
    // program in the terminal's foreground.
    const bool terminal_ok =
        !options.stderr_terminal || (setsid() >= 0 && ioctl(err.write, TIOCSCTTY, 0) == 0);
    if (!ok || !terminal_ok || (options.stderr_closed ? close(2) != 0 : dup2(err.write, 2) < 0)) {
        fail_setup(status_fd, "setting up the console");
    }
}

// A program that hangs is killed after thirty quiet seconds, so that the test
// fails instead of stalling.
std::string read_all(int fd, pid_t child, std::size_t limit = std::string::npos)
{
    std::string text;
    std::array<char, 4096> chunk{};
    while (text.size() < limit) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 30'000) == 0) {
            kill(child, SIGKILL);
            break;
        }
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

int wait_for(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

RunResult run_in_private_root(const fs::path& root, const fs::path& executable,
                              const RunOptions& options)
{
    // A program that stops reading early must fail our write, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    const Pipe in = make_pipe();
    const Pipe out = make_pipe();
    const Pipe err = options.stderr_terminal ? make_terminal() : make_pipe();
    const Pipe status = make_pipe();

    const pid_t child = fork();
    if (child == 0) {
        // An ignored signal stays ignored across exec: give the program the
        // default a shell gives it, so that it has to ignore SIGPIPE itself.
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGINT, options.sigint_ignored ? SIG_IGN : SIG_DFL);
        enter_private_root(root, executable, options, status.write);
        set_console(options, in, out, err, status.write);
        const rlimit file_size{options.file_size_limit, options.file_size_limit};
        if (options.file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
            fail_setup(status.write, "setrlimit");
        }
        if (!options.inject.empty()) {
            // LeakSanitizer cannot work under ptrace(2), as strace runs it.
            const char* sanitizer = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0").c_str(), 1);
            execl("/usr/bin/strace", "strace", "-f", "-o", "/dev/null", ("-einject=" + options.inject).c_str(),
                  "/trojki", static_cast<char*>(nullptr));
            fail_setup(status.write, "exec strace");
        }
        execl("/trojki", "trojki", static_cast<char*>(nullptr));
        fail_setup(status.write, "exec");
    }
    for (int fd : {in.read, out.write, err.write, status.write}) {
        close(fd);
    }
    RunResult result;
    result.setup_error = read_all(status.read, child);
    if (result.setup_error.empty()) {
        if (options.at_prompt) {
            result.out = read_all(out.read, child, prompt_bytes.size());
            options.at_prompt(child);
        }
        // A program that ends before reading it all is the test's to judge.
        [[maybe_unused]] const ssize_t sent = write(in.write, options.input.data(), options.input.size());
        close(in.write);
        result.out += read_all(out.read, child);
        result.err = read_all(err.read, child);
    } else {
        close(in.write);
    }
    for (int fd : {out.read, err.read, status.read}) {
        close(fd);
    }
    const int ended = wait_for(child);
    result.exit_status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
    result.signal = WIFSIGNALED(ended) ? WTERMSIG(ended) : 0;
    return result;
}

bool private_root_required()
{
    const char* required = std::getenv("TROJKI_REQUIRE_PRIVATE_ROOT");
    return required != nullptr && *required != '\0' && std::string_view(required) != "0";
}

bool machine_root()
{
    // The machine's own user namespace maps every id to itself.
    std::ifstream map("/proc/self/uid_map");
    std::uint64_t inside = 1, outside = 1, count = 0;
    return geteuid() == 0 && map >> inside >> outside >> count && inside == 0 && outside == 0 &&
           count == 4'294'967'295;
}

void remove_private_root(const fs::path& root)
{
    std::error_code ignored;
    // fs::remove never recurses: a directory that is somehow still a mount
    // point is left alone instead of having the system's files deleted.
    for (const char* name : system_entries) {
        fs::remove(root / name, ignored);
    }
    for (const char* name : {"trojki", "trojki_pi.txt"}) {
        fs::remove(root / name, ignored);
    }
    fs::remove(root, ignored);
}

}  // namespace trojki::testing

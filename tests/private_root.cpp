#include "private_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace trojki::testing {
namespace fs = std::filesystem;
namespace {

// The system's entries that the program needs inside its root.
constexpr std::array system_entries{"bin", "sbin", "lib", "lib32", "lib64", "usr", "dev", "proc"};
constexpr std::string_view prompt_bytes = "\nTrojki pitagorejskie by Ruvelo\nPodaj zakres liczby N: ";

// What the test binary must not leave behind should a signal end it: the
// programs it runs, each the leader of its own session, and the roots it
// made. A slot is claimed with a compare-and-swap, so that runs on two
// threads never share one, and read by the signal handler.
constexpr std::size_t most_at_once = 8;
struct Leftovers {
    std::array<std::atomic<pid_t>, most_at_once> programs{};
    std::array<std::atomic<int>, most_at_once> root_states{};  // free, written, ready
    std::array<std::array<char, 256>, most_at_once> roots{};
};
Leftovers leftovers;
enum RootState : int { free_slot, being_written, ready };
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The program's whole session: strace's tracee, too, where strace runs it.
// Only while the program is unreaped, so that its id names nothing else.
void kill_session(pid_t program) noexcept
{
    if (program > 0 && killpg(program, SIGKILL) != 0) {
        kill(program, SIGKILL);  // not yet its own session's leader
    }
}

// rm(1) does the removing: a handler may fork with _Fork() and exec, and
// --one-file-system keeps it out of anything still mounted there.
bool remove_tree(const char* path) noexcept
{
    const pid_t remover = _Fork();
    if (remover == 0) {
        execl("/bin/rm", "rm", "-rf", "--one-file-system", "--", path, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (remover > 0 && waitpid(remover, &status, 0) < 0 && errno == EINTR) {
    }
    return remover > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void clean_up_and_die(int signal)
{
    for (auto& slot : leftovers.programs) {
        if (const pid_t program = slot.load(); program > 0) {
            kill_session(program);
            waitpid(program, nullptr, 0);
        }
    }
    for (std::size_t k = 0; k < most_at_once; ++k) {
        if (leftovers.root_states[k].load() == ready) {
            remove_tree(leftovers.roots[k].data());
        }
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void clean_up_on_signals()
{
    static const bool installed = [] {
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction previous {};
            if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
                std::signal(signal, clean_up_and_die);
            }
        }
        return true;
    }();
    static_cast<void>(installed);
}

template <typename T, typename Value>
std::size_t claim(std::array<std::atomic<T>, most_at_once>& slots, T empty, Value taken)
{
    for (std::size_t k = 0; k < most_at_once; ++k) {
        if (T expected = empty; slots[k].compare_exchange_strong(expected, static_cast<T>(taken))) {
            return k;
        }
    }
    throw std::runtime_error("more than " + std::to_string(most_at_once) + " at once");
}

// The program's process, in its own session: killed with all it started and
// reaped on every way out.
class Program {
public:
    explicit Program(pid_t pid) : pid_(pid), slot_(claim(leftovers.programs, pid_t{0}, pid)) {}
    ~Program()
    {
        kill();
        reap();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const noexcept { return pid_; }
    void kill() noexcept
    {
        if (!reaped_) {
            kill_session(pid_);
        }
    }
    // Its wait status, once it has ended.
    int reap()
    {
        while (!reaped_ && waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        leftovers.programs[slot_].store(0);
        return status_;
    }

private:
    pid_t pid_;
    std::size_t slot_;
    bool reaped_ = false;
    int status_ = 0;
};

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

// The machine forbids what a private root needs (no namespaces here): the
// tests that need one may skip. Any other failed step fails them.
constexpr char forbidden_mark = '!';

[[noreturn]] void fail_setup(int status_fd, std::string_view step, std::string_view reason = std::strerror(errno),
                             bool forbidden = false)
{
    const std::string message =
        (forbidden ? std::string(1, forbidden_mark) : std::string()) + std::string(step) + ": " + std::string(reason);
    [[maybe_unused]] const ssize_t reported = write(status_fd, message.data(), message.size());
    _exit(127);
}

[[noreturn]] void forbidden(int status_fd, std::string_view step)
{
    fail_setup(status_fd, step, std::strerror(errno), true);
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
            forbidden(status_fd, "writing the id maps");
        }
    } else if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) {
        // Root does without a user namespace where those are switched off.
        forbidden(status_fd, "unshare");
    }
    // Nothing mounted from here on may reach the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        forbidden(status_fd, "making / private");
    }
}

void bind(const fs::path& from, const fs::path& to, int status_fd)
{
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        fail_setup(status_fd, "binding " + from.string());
    }
}

bool on_path(const std::string& tool)
{
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string directory; std::getline(path, directory, ':');) {
        if (access((directory + '/' + tool).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Runs `command`, once each of the `tools` it calls is found.
void set_up_disk(const std::string& command, std::initializer_list<const char*> tools, int status_fd)
{
    for (const char* tool : tools) {
        if (!on_path(tool)) {
            fail_setup(status_fd, tool, "not found on PATH");
        }
    }
    if (std::system(command.c_str()) != 0) {
        fail_setup(status_fd, command, "failed");
    }
}

// mount(8) frees the loop device once the disk is unmounted, with the run's
// namespace. The image is made here, and must be in its store: on the real
// disk, a failing disk would be a terabyte written.
void mount_failing_disk(const fs::path& root, const std::string& store_size, bool overlay, int status_fd)
{
    const std::string image = (root / "disk").string();
    const std::string layers = root.string() + "/layers/";
    std::string make = "mkfs.ext4 -q -N 1024 -m 0 " + image + " && mount -o loop " + image + " " + root.string();
    if (overlay) {
        make += " && mkdir " + layers + " " + layers + "lower " + layers + "upper " + layers + "work" +
                " && mount -t overlay overlay -o lowerdir=" + layers + "lower,upperdir=" + layers +
                "upper,workdir=" + layers + "work " + root.string();
    }
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, ("size=" + store_size).c_str()) != 0) {
        fail_setup(status_fd, "mounting the disk's store");
    }
    const int disk = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    struct statfs store {};
    if (disk < 0 || ftruncate(disk, off_t{1} << 40) != 0 || fstatfs(disk, &store) != 0 ||
        close(disk) != 0) {
        fail_setup(status_fd, "making the disk's image");
    }
    if (store.f_type != TMPFS_MAGIC) {
        fail_setup(status_fd, "making the disk's image", "not in its tmpfs store");
    }
    set_up_disk(make, {"mkfs.ext4", "mount"}, status_fd);
}

void enter_private_root(const fs::path& root, const fs::path& executable,
                        const RunOptions& options, int status_fd)
{
    // Only root in the machine's own user namespace may mount an ext4 disk.
    enter_namespaces(status_fd, (options.failing_disk.empty() && options.disk_image.empty()) || geteuid() != 0);
    if (!options.tmpfs_size.empty() &&
        mount("tmpfs", root.c_str(), "tmpfs", 0, ("size=" + options.tmpfs_size).c_str()) != 0) {
        fail_setup(status_fd, "mounting the tmpfs root");
    }
    if (!options.failing_disk.empty()) {
        mount_failing_disk(root, options.failing_disk, options.overlay, status_fd);
    }
    if (!options.disk_image.empty()) {
        set_up_disk("mount -o loop " + options.disk_image.string() + " " + root.string(), {"mount"}, status_fd);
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
        fail_setup(status_fd, "setting up the console");
    }
}

using Clock = std::chrono::steady_clock;
constexpr auto quiet_limit = std::chrono::seconds(60);
constexpr auto run_limit = std::chrono::minutes(10);
constexpr std::size_t console_limit = std::size_t{1} << 20;

// The size of the report the program sees, or -1.
std::intmax_t report_size(pid_t program)
{
    struct stat report {};
    const std::string path = "/proc/" + std::to_string(program) + "/root/trojki_pi.txt";
    return stat(path.c_str(), &report) == 0 ? report.st_size : -1;
}

// Reads `fd` to its end, or `limit` bytes (`what` says which). A program is
// taken for hung only where it neither writes to `fd` nor grows its report
// for a minute: a healthy run is silent after the prompt. Where it is hung,
// runs too long or says too much, it is killed and the test fails.
std::string read_all(int fd, Program& program, const char* what, std::size_t limit = console_limit)
{
    std::string text;
    std::array<char, 4096> chunk{};
    const auto start = Clock::now();
    auto heard = start;
    std::intmax_t report = report_size(program.pid());
    const auto give_up = [&](const std::string& why) {
        program.kill();
        ADD_FAILURE() << "killed the program: " << why << ", waiting for " << what << " (" << text.size()
                      << " bytes read)";
    };
    for (;;) {
        if (text.size() >= limit) {
            if (limit == console_limit) {
                give_up("more than " + std::to_string(limit) + " bytes");
            }
            return text;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, 1000);
        const auto now = Clock::now();
        if (now - start > run_limit) {
            give_up("still running after " + std::to_string(run_limit.count()) + " min");
            return text;
        }
        if (polled == 0) {
            if (const std::intmax_t size = report_size(program.pid()); size != report) {
                report = size;
                heard = now;
            } else if (now - heard > quiet_limit) {
                give_up("neither output nor report growth for " + std::to_string(quiet_limit.count()) + " s");
                return text;
            }
            continue;
        }
        const ssize_t got = read(fd, chunk.data(), std::min(chunk.size(), limit - text.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return text;
        }
        heard = now;
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

RunResult run_in_private_root(const fs::path& root, const fs::path& executable,
                              const RunOptions& options)
{
    clean_up_on_signals();
    // A program that stops reading early must fail our write, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    const Pipe in = make_pipe();
    const Pipe out = make_pipe();
    const Pipe err = options.stderr_terminal ? make_terminal() : make_pipe();
    const Pipe status = make_pipe();

    const pid_t child = fork();
    if (child == 0) {
        // A session of its own, which a test binary ended by a signal kills
        // whole; with a terminal, that terminal's foreground.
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
            fail_setup(status.write, "setrlimit");
        }
        if (!options.inject.empty() || options.trace) {
            // LeakSanitizer cannot work under ptrace(2), as strace runs it.
            const char* sanitizer = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0").c_str(), 1);
            // -e trace=all where nothing is injected: the same call, with no fault.
            const std::string expression = options.inject.empty() ? "-etrace=all" : "-einject=" + options.inject;
            execl("/usr/bin/strace", "strace", "-f", "-o", options.trace ? "/trace.txt" : "/dev/null",
                  expression.c_str(), "/trojki", static_cast<char*>(nullptr));
            fail_setup(status.write, "exec strace");
        }
        execl("/trojki", "trojki", static_cast<char*>(nullptr));
        fail_setup(status.write, "exec");
    }
    for (int fd : {in.read, out.write, err.write, status.write}) {
        close(fd);
    }
    RunResult result;
    if (child < 0) {
        result.setup_error = std::string("fork: ") + std::strerror(errno);
        for (int fd : {in.write, out.read, err.read, status.read}) {
            close(fd);
        }
        return result;
    }
    Program program(child);
    result.setup_error = read_all(status.read, program, "the private root");
    if (result.setup_error.starts_with(forbidden_mark)) {
        result.setup_error.erase(0, 1);
        result.setup_forbidden = true;
    }
    if (result.setup_error.empty()) {
        if (options.at_prompt) {
            result.out = read_all(out.read, program, "the prompt", prompt_bytes.size());
            options.at_prompt(child);
        }
        // A program that ends before reading it all is the test's to judge.
        [[maybe_unused]] const ssize_t sent = write(in.write, options.input.data(), options.input.size());
        close(in.write);
        result.out += read_all(out.read, program, "standard output to end");
        result.err = read_all(err.read, program, "standard error to end");
    } else {
        close(in.write);
    }
    for (int fd : {out.read, err.read, status.read}) {
        close(fd);
    }
    const int ended = program.reap();
    result.exit_status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
    result.signal = WIFSIGNALED(ended) ? WTERMSIG(ended) : 0;
    return result;
}

fs::path make_private_root()
{
    clean_up_on_signals();
    std::string name = (fs::temp_directory_path() / "trojki-root-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) {
        throw fs::filesystem_error("mkdtemp", name, std::error_code(errno, std::generic_category()));
    }
    const std::size_t slot = claim(leftovers.root_states, int{free_slot}, being_written);
    auto& text = leftovers.roots[slot];
    if (name.size() >= text.size()) {
        throw std::length_error("too long a temporary directory: " + name);
    }
    std::memcpy(text.data(), name.c_str(), name.size() + 1);
    leftovers.root_states[slot].store(ready);  // its text first, then the state the handler reads
    return name;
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

void skip_or_fail(const std::string& reason)
{
    if (private_root_required()) {
        ADD_FAILURE() << reason;
    } else {
        GTEST_SKIP() << reason;
    }
}

std::string remove_private_root(const fs::path& root)
{
    for (std::size_t k = 0; k < most_at_once; ++k) {
        if (leftovers.root_states[k].load() == ready && root == leftovers.roots[k].data()) {
            leftovers.root_states[k].store(free_slot);
        }
    }
    if (!remove_tree(root.c_str()) || fs::exists(root)) {
        return "could not remove " + root.string();
    }
    return {};
}

}  // namespace trojki::testing

#include "files.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mkimage.h"

namespace quarn::mkimage {
namespace {

// What the signal handler removes. Slots are filled and freed only with the signals
// held, so the handler never sees half a path.
enum : sig_atomic_t { SLOT_FREE, SLOT_FILE, SLOT_DIR };
constexpr int CLEANUP_SLOTS = 8;
constexpr size_t CLEANUP_PATH_SIZE = 4096;
struct cleanup_slot {
    char path[CLEANUP_PATH_SIZE];
    volatile sig_atomic_t kind;
};
cleanup_slot cleanup_slots[CLEANUP_SLOTS];
volatile sig_atomic_t running_child = 0;  // a pid_t; 0 when none runs

// Every signal whose default action ends the run and that a terminal, a shell or a timer
// sends: an interrupt, a kill, a closed terminal, a quit, a closed pipe, an alarm.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM};
// SIGXFSZ as the run found it, for the programs it runs, once it has been changed.
struct sigaction inherited_sigxfsz {};
bool sigxfsz_ignored = false;

// Holds the cleanup signals for its lifetime.
class signals_held {
public:
    signals_held() {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : CLEANUP_SIGNALS) sigaddset(&s, sig);
        sigprocmask(SIG_BLOCK, &s, &previous_);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
    const sigset_t& previous() const { return previous_; }

private:
    sigset_t previous_;
};

extern "C" void remove_temporaries_and_die(int sig) {
    // Only async-signal-safe calls from here on.
    pid_t child = running_child;
    if (child > 0) {
        kill(child, SIGKILL);  // it would go on writing into the directory removed below
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (cleanup_slot& s : cleanup_slots)
        if (s.kind == SLOT_FILE) unlink(s.path);
    for (cleanup_slot& s : cleanup_slots)
        if (s.kind == SLOT_DIR) rmdir(s.path);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Ends the program with the signal's own status once it is unblocked.
    raise(sig);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
}

int claim_slot(const std::string& path, sig_atomic_t kind) {
    if (path.size() >= CLEANUP_PATH_SIZE) throw mkimage_error(path + ": path too long for a temporary");
    for (int i = 0; i < CLEANUP_SLOTS; ++i) {
        cleanup_slot& s = cleanup_slots[i];
        if (s.kind != SLOT_FREE) continue;
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        s.kind = kind;
        return i;
    }
    throw mkimage_error(path + ": too many temporaries at once");
}

void free_slot(int i) { cleanup_slots[i].kind = SLOT_FREE; }

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw mkimage_error(path + ": " + what + ": " + system_reason());
}

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "directory";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISSOCK(mode)) return "socket";
    return "special file";
}

// An existing FIFO or character device (a pipe behind /dev/stdout, /dev/null) takes the
// image as a stream: it cannot be replaced, and renaming over it would clobber the node.
void write_into(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(path, "cannot open");
    // A reader that went away is a failure to report, not a reason to die silently.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous);
    bool ok = write_all(fd, bytes);
    int saved = errno;
    sigaction(SIGPIPE, &previous, nullptr);
    if (close(fd) != 0 && ok) ok = false, saved = errno;
    errno = saved;
    if (!ok) fail(path, "cannot write");
}

mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::string system_reason() { return std::strerror(errno); }

void remove_temporaries_on_signal() {
    // Under a file-size limit a write then fails with EFBIG, and its own error path says so
    // and removes what it wrote; the default action would end the run without a word.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigxfsz_ignored = sigaction(SIGXFSZ, &ignore, &inherited_sigxfsz) == 0;
    // With SIGCHLD ignored the system would reap the linker itself: its status would be
    // lost, and its pid free for reuse while the handler may still kill it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);
    for (int sig : CLEANUP_SIGNALS) {
        struct sigaction previous {};
        sigaction(sig, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;
        struct sigaction on {};
        on.sa_handler = remove_temporaries_and_die;
        sigemptyset(&on.sa_mask);
        for (int other : CLEANUP_SIGNALS) sigaddset(&on.sa_mask, other);
        sigaction(sig, &on, nullptr);
    }
}

temp_dir::temp_dir() {
    const char* env = std::getenv("TMPDIR");
    base_ = env && *env ? env : "/tmp";
    std::string pattern = base_ + "/quarn-mkimage.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    signals_held held;
    if (!mkdtemp(buf.data())) fail(base_, "cannot make a temporary directory");
    path_ = buf.data();
    try {
        slots_.push_back(claim_slot(path_, SLOT_DIR));
    } catch (...) {
        rmdir(path_.c_str());
        throw;
    }
}

temp_dir::~temp_dir() {
    signals_held held;
    for (int i : slots_)
        if (cleanup_slots[i].kind == SLOT_FILE) unlink(cleanup_slots[i].path);
    rmdir(path_.c_str());
    for (int i : slots_) free_slot(i);
}

std::string temp_dir::file(const std::string& name) {
    std::string path = path_ + "/" + name;
    signals_held held;
    slots_.push_back(claim_slot(path, SLOT_FILE));
    return path;
}

program_end run_program(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid_t pid;
    {
        signals_held held;
        pid = fork();
        if (pid == 0) {
            // The program ends with the run even when nothing runs the handler (SIGKILL);
            // a parent gone before the request took hold is seen by the new parent's pid.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            // The child must not run the handler: it would remove the parent's files.
            for (int sig : CLEANUP_SIGNALS) {
                struct sigaction current {};
                sigaction(sig, nullptr, &current);
                if (current.sa_handler == remove_temporaries_and_die) {
                    current.sa_handler = SIG_DFL;
                    sigaction(sig, &current, nullptr);
                }
            }
            if (sigxfsz_ignored) sigaction(SIGXFSZ, &inherited_sigxfsz, nullptr);
            sigprocmask(SIG_SETMASK, &held.previous(), nullptr);
            if (!output.empty()) {
                int out = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                int null = open("/dev/null", O_RDWR | O_CLOEXEC);
                if (out < 0 || null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(null, 2) < 0)
                    _exit(127);
            }
            execvp(argv[0], argv.data());
            std::fprintf(stderr, "quarn-mkimage: cannot run %s: %s\n", argv[0], std::strerror(errno));
            _exit(127);
        }
        if (pid < 0) return {false, "cannot start it: " + system_reason()};
        running_child = pid;
    }
    // Wait without reaping: until running_child is cleared the pid must stay the child's
    // (at worst a zombie), for the handler may kill it until then.
    siginfo_t info {};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    pid_t waited;
    {
        signals_held held;
        running_child = 0;
        while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited != pid) return {false, "cannot wait for it: " + system_reason()};
    }
    if (WIFSIGNALED(status))
        return {false, "it was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                           strsignal(WTERMSIG(status)) + ")"};
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, {}};
}

void refuse_output_that_is_an_input(const std::string& output, const std::vector<std::string>& inputs) {
    struct stat out;
    if (stat(output.c_str(), &out) != 0) return;  // nothing there to clobber
    for (const std::string& input : inputs) {
        struct stat in;
        if (stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            throw mkimage_error(output + ": is the input " + input + " itself; not overwriting it");
    }
}

std::vector<uint8_t> read_file(const std::string& path, const read_limit& limit, size_t start_size,
                               const std::function<start_bound(const std::vector<uint8_t>&)>& check_start) {
    struct descriptor {
        int fd;
        ~descriptor() {
            int saved = errno;
            if (fd >= 0) close(fd);
            errno = saved;
        }
    } file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) fail(path, "cannot open");
    auto too_large = [&](const std::string& size) {
        throw mkimage_error(path + ": " + size + "larger than any " + limit.kind + " can be (" + hex(limit.bytes) +
                            " bytes: " + limit.why + ")" + (limit.hint ? std::string("; ") + limit.hint : ""));
    };
    struct stat before {};
    if (fstat(file.fd, &before) != 0) fail(path, "cannot read");
    const bool regular = S_ISREG(before.st_mode);
    std::vector<uint8_t> bytes;
    start_bound bound;
    // Memory that runs out is named by what asked for it: a stream's own header may ask
    // for more than the machine has.
    auto out_of_memory = [&] {
        std::string asked = bound.bytes != UINT64_MAX ? ", short of the " + hex(bound.bytes) + " bytes that " + bound.what
                            : regular               ? ", short of its " + hex(uint64_t(before.st_size)) + " bytes"
                                                    : "";
        throw mkimage_error(path + ": out of memory after reading " + hex(bytes.size()) + " bytes" + asked);
    };
    if (regular) {
        if (uint64_t(before.st_size) > limit.bytes) too_large(hex(uint64_t(before.st_size)) + " bytes, ");
        try {
            bytes.reserve(static_cast<size_t>(before.st_size));
        } catch (const std::bad_alloc&) {
            out_of_memory();
        }
    }
    uint8_t chunk[1 << 16];
    bool started = !check_start;
    auto append = [&](const uint8_t* from, size_t n) {
        if (bytes.size() + n > limit.bytes) too_large("");  // a stream: its size is seen only now
        try {
            bytes.insert(bytes.end(), from, from + n);
        } catch (const std::bad_alloc&) {
            out_of_memory();
        }
        if (bytes.size() > bound.bytes) throw mkimage_error(path + ": more bytes than " + bound.what);
    };
    auto look = [&] {
        if (bound.look_again && bound.look_again_at != 0 && bytes.size() >= bound.look_again_at)
            bound.look_again_at = bound.look_again(bytes);
    };
    for (;;) {
        // The start alone first, so that a file refused by it is read no further; then up
        // to one byte past what the start allows, which shows there is more.
        const uint64_t room = bound.bytes - bytes.size();
        const size_t want = !started             ? std::min(sizeof chunk, start_size - bytes.size())
                            : room < sizeof chunk ? static_cast<size_t>(room) + 1
                                                  : sizeof chunk;
        ssize_t n = want == 0 ? 0 : read(file.fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, "cannot read");
        if (!started) {
            append(chunk, size_t(n));
            if (n == 0 || bytes.size() == start_size) {
                started = true;
                bound = check_start(bytes);
                if (regular && uint64_t(before.st_size) > bound.bytes)
                    throw mkimage_error(path + ": " + hex(uint64_t(before.st_size)) + " bytes, more than " +
                                        bound.what);
                if (bytes.size() > bound.bytes) throw mkimage_error(path + ": more bytes than " + bound.what);
                look();
            }
            continue;
        }
        // A step's bytes are taken up to each place the start asked to look again, so
        // that each look sees just the bytes it asked for.
        for (size_t used = 0; used < size_t(n);) {
            size_t part = size_t(n) - used;
            if (bound.look_again && bound.look_again_at > bytes.size())
                part = static_cast<size_t>(std::min<uint64_t>(part, bound.look_again_at - bytes.size()));
            append(chunk + used, part);
            used += part;
            look();
        }
        if (n == 0) break;
    }
    // A file rewritten meanwhile may have given bytes of two versions, a mix of neither.
    struct stat after {};
    if (fstat(file.fd, &after) != 0) fail(path, "cannot read");
    if (regular && (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                    after.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
        throw mkimage_error(path + ": changed while it was read (its size or modification time differs)");
    return bytes;
}

bool write_new_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes);
    int saved = errno;
    if (close(fd) != 0 && ok) ok = false, saved = errno;
    errno = saved;
    return ok;
}

void write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Decide on what the name leads to: a link is written through, never replaced.
    std::string target = path;
    struct stat st;
    mode_t mode = new_file_mode();
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return write_into(path, bytes);
        if (!S_ISREG(st.st_mode))
            throw mkimage_error(path + ": is a " + file_kind(st.st_mode) + ", not a file to write the image to");
        struct stat link;
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            char* real = realpath(path.c_str(), nullptr);
            if (!real) fail(path, "cannot write");
            target = real;
            std::free(real);
        }
        // The replacement keeps the permissions of the file it replaces.
        mode = st.st_mode & 0777;
    } else if (errno != ENOENT) {
        fail(path, "cannot write");
    } else {
        struct stat link;
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            throw mkimage_error(path + ": is a symbolic link to a missing file; not writing through it");
    }

    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary's name is the output's with a dot before and a suffix after, cut short
    // where that would pass the file system's limit on a name.
    const std::string suffix = ".XXXXXX";
    long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) name_max = NAME_MAX;
    const size_t room = size_t(name_max) > suffix.size() + 1 ? size_t(name_max) - suffix.size() - 1 : 0;
    std::string pattern = dir + "/." + base.substr(0, room) + suffix;
    std::vector<char> tmp(pattern.begin(), pattern.end());
    tmp.push_back(0);
    int fd, slot;
    {
        signals_held held;
        fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) fail(path, "cannot create");
        try {
            slot = claim_slot(tmp.data(), SLOT_FILE);
        } catch (...) {
            close(fd);
            unlink(tmp.data());
            throw;
        }
    }
    auto give_up = [&](const char* what) {
        int saved = errno;
        signals_held held;
        unlink(tmp.data());
        free_slot(slot);
        errno = saved;
        fail(path, what);
    };
    bool ok = write_all(fd, bytes) && fchmod(fd, mode) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) ok = false, saved = errno;
    errno = saved;
    if (!ok) give_up("cannot write");
    signals_held held;
    if (std::rename(tmp.data(), target.c_str()) != 0) give_up("cannot write");
    free_slot(slot);
}

}  // namespace quarn::mkimage

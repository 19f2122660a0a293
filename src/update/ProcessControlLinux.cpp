#include "update/private/ProcessControl.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ProcessControl {

namespace {

thread_local int t_lastError = 0;

// Called through syscall(): the C library's wrappers are missing from older releases.
int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

int pidfdSendSignal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

bool fail(int error)
{
    t_lastError = error;
    return false;
}

std::string procPath(uint32_t pid, const char *leaf)
{
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Reads /proc/PID/exe. The kernel appends " (deleted)" once the file behind a running program was
// removed or replaced; such a program still runs from that path, so the suffix is dropped.
bool readExecutableLink(uint32_t pid, std::string &path)
{
    const std::string link = procPath(pid, "exe");
    std::string buffer(4096, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            return fail(errno);
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    static const std::string deleted = " (deleted)";
    if (buffer.size() > deleted.size() && buffer.compare(buffer.size() - deleted.size(), deleted.size(), deleted) == 0
        && ::access(buffer.c_str(), F_OK) != 0)
        buffer.resize(buffer.size() - deleted.size());
    path = buffer;
    return true;
}

// State letter and command name from /proc/PID/stat; the name may itself hold ')' and spaces.
bool readStat(uint32_t pid, char &state, std::string &command)
{
    FILE *file = std::fopen(procPath(pid, "stat").c_str(), "re");
    if (!file)
        return fail(errno);
    char buffer[1024];
    const size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    const std::string text(buffer, length);
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text.size())
        return fail(EIO);
    command = text.substr(open + 1, close - open - 1);
    state = text[close + 2];
    return true;
}

} // namespace

Process::~Process()
{
    close();
}

Process::Process(Process &&other) noexcept
    : m_handle(other.m_handle)
    , m_pid(other.m_pid)
{
    other.m_handle = -1;
}

Process &Process::operator=(Process &&other) noexcept
{
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        m_pid = other.m_pid;
        other.m_handle = -1;
    }
    return *this;
}

bool Process::executablePath(std::string &path) const
{
    if (!isOpen())
        return fail(EBADF);
    return readExecutableLink(m_pid, path);
}

bool Process::kill()
{
    if (!isOpen())
        return fail(EBADF);
    // The pidfd names this very process, so a reused id can never be hit.
    if (pidfdSendSignal(m_handle, SIGKILL) == 0)
        return true;
    if (errno == ESRCH)
        return true;
    return fail(errno);
}

WaitResult Process::waitForEnd(int timeoutMs)
{
    if (!isOpen()) {
        fail(EBADF);
        return WaitResult::Failed;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry { m_handle, POLLIN, 0 };
        // A pidfd turns readable as soon as the process has ended, reaped or not.
        const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0)
            return WaitResult::Ended;
        if (ready == 0) {
            t_lastError = ETIMEDOUT;
            return WaitResult::TimedOut;
        }
        if (errno != EINTR) {
            fail(errno);
            return WaitResult::Failed;
        }
    }
}

void Process::close()
{
    if (m_handle >= 0)
        ::close(m_handle);
    m_handle = -1;
}

bool listProcesses(std::vector<ProcessInfo> &processes)
{
    processes.clear();
    DIR *dir = ::opendir("/proc");
    if (!dir)
        return fail(errno);
    while (dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const unsigned long value = std::strtoul(entry->d_name, &end, 10);
        if (!end || *end != '\0' || end == entry->d_name || value == 0 || value > UINT32_MAX)
            continue;
        const auto pid = static_cast<uint32_t>(value);
        char state = 0;
        std::string command;
        if (!readStat(pid, state, command))
            continue; // gone meanwhile
        if (state == 'Z' || state == 'X')
            continue;
        ProcessInfo info;
        info.pid = pid;
        std::string path;
        if (readExecutableLink(pid, path)) {
            const size_t slash = path.rfind('/');
            info.fileName = slash == std::string::npos ? path : path.substr(slash + 1);
        } else if (t_lastError == ENOENT) {
            continue; // kernel thread, or ending right now: no executable to compare
        } else {
            // Someone else's process: its link is closed to us, its command name is not. Listing it
            // lets the caller notice a same-named program that it may not end.
            info.fileName = command;
        }
        processes.push_back(std::move(info));
    }
    ::closedir(dir);
    return true;
}

bool openProcess(uint32_t pid, Process &process)
{
    process.close();
    const int handle = pidfdOpen(static_cast<pid_t>(pid));
    if (handle < 0)
        return fail(errno);
    // Signal 0 only checks that we may signal it, the right we need to end it.
    if (pidfdSendSignal(handle, 0) != 0 && errno != ESRCH) {
        const int error = errno;
        ::close(handle);
        return fail(error);
    }
    process.m_handle = handle;
    process.m_pid = pid;
    return true;
}

int lastError()
{
    return t_lastError;
}

} // namespace ProcessControl

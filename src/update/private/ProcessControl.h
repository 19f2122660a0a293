#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The few process operations the client shutdown needs, kept free of Qt so that each platform
// backend (ProcessControlLinux.cpp, ProcessControlWindows.cpp) is a plain translation of the
// system's own calls. Paths are UTF-8 with forward slashes. Errors are the system's error numbers
// (errno on Linux, GetLastError on Windows).
namespace ProcessControl {

struct ProcessInfo
{
    uint32_t pid = 0;
    std::string fileName; // executable file name without folder
};

enum class WaitResult {
    Ended,
    TimedOut,
    Failed,
};

// An opened process: it keeps referring to the same process even if its id is reused later.
class Process
{
public:
    Process() = default;
    ~Process();
    Process(Process &&other) noexcept;
    Process &operator=(Process &&other) noexcept;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool isOpen() const { return isValid(m_handle); }
    uint32_t pid() const { return m_pid; }

    // The process's executable as a full path; false (see lastError) when it cannot be read.
    bool executablePath(std::string &path) const;
    // Ends the process at once; it gets no chance to clean up. An already ended process counts.
    bool kill();
    // Waits up to timeoutMs for the process to end. A process that ended but was not yet reaped
    // by its parent counts as ended.
    WaitResult waitForEnd(int timeoutMs);
    void close();

private:
    friend bool openProcess(uint32_t pid, Process &process);
#ifdef _WIN32
    // A HANDLE; OpenProcess gives null, not INVALID_HANDLE_VALUE, on failure.
    static bool isValid(void *handle)
    {
        return handle != nullptr;
    }
    void *m_handle = nullptr;
#else
    // A pidfd.
    static bool isValid(int handle)
    {
        return handle >= 0;
    }
    int m_handle = -1;
#endif
    uint32_t m_pid = 0;
};

// Every running process, in the system's order; ended processes awaiting their parent are left out.
bool listProcesses(std::vector<ProcessInfo> &processes);

// Opens a process for querying, ending and waiting. False when it is gone or may not be ended.
bool openProcess(uint32_t pid, Process &process);

// The error number of the last failed call on this thread.
int lastError();

} // namespace ProcessControl

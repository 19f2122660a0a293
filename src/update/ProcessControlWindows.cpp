#include "update/private/ProcessControl.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Tool Help needs the base types above first.
#include <tlhelp32.h>

#include <cwchar>

namespace ProcessControl {

namespace {

// The longest path QueryFullProcessImageNameW can hand back, long-path prefix included.
constexpr DWORD imagePathUnits = 32768;

thread_local int t_lastError = 0;

bool fail(DWORD error)
{
    t_lastError = static_cast<int>(error);
    return false;
}

bool failWithLastError()
{
    return fail(::GetLastError());
}

bool toUtf8(const wchar_t *text, size_t length, std::string &out)
{
    out.clear();
    if (length == 0)
        return true;
    const int wideLength = static_cast<int>(length);
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, wideLength, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return failWithLastError();
    out.resize(static_cast<size_t>(size));
    if (::WideCharToMultiByte(CP_UTF8, 0, text, wideLength, out.data(), size, nullptr, nullptr) != size)
        return failWithLastError();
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
    other.m_handle = nullptr;
}

Process &Process::operator=(Process &&other) noexcept
{
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        m_pid = other.m_pid;
        other.m_handle = nullptr;
    }
    return *this;
}

bool Process::executablePath(std::string &path) const
{
    if (!isOpen())
        return fail(ERROR_INVALID_HANDLE);
    std::wstring buffer(imagePathUnits, L'\0');
    DWORD length = imagePathUnits;
    // Flags 0: the Win32 form ("C:\..."), the one the launcher builds its own paths in.
    if (!::QueryFullProcessImageNameW(m_handle, 0, buffer.data(), &length))
        return failWithLastError();
    std::string utf8;
    if (!toUtf8(buffer.data(), length, utf8))
        return false;
    for (char &c : utf8) {
        if (c == '\\')
            c = '/';
    }
    path = std::move(utf8);
    return true;
}

bool Process::kill()
{
    if (!isOpen())
        return fail(ERROR_INVALID_HANDLE);
    if (::TerminateProcess(m_handle, 0))
        return true;
    const DWORD error = ::GetLastError();
    // Ending a process that is already gone fails with "access denied"; it is what we wanted.
    if (::WaitForSingleObject(m_handle, 0) == WAIT_OBJECT_0)
        return true;
    return fail(error);
}

WaitResult Process::waitForEnd(int timeoutMs)
{
    if (!isOpen()) {
        fail(ERROR_INVALID_HANDLE);
        return WaitResult::Failed;
    }
    // TerminateProcess only starts the end; the handle turns signalled once the process is gone.
    const DWORD result = ::WaitForSingleObject(m_handle, timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0);
    if (result == WAIT_OBJECT_0)
        return WaitResult::Ended;
    if (result == WAIT_TIMEOUT) {
        t_lastError = WAIT_TIMEOUT;
        return WaitResult::TimedOut;
    }
    failWithLastError();
    return WaitResult::Failed;
}

void Process::close()
{
    if (m_handle)
        ::CloseHandle(m_handle);
    m_handle = nullptr;
}

bool listProcesses(std::vector<ProcessInfo> &processes)
{
    processes.clear();
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return failWithLastError();
    PROCESSENTRY32W entry {};
    entry.dwSize = sizeof entry;
    // A false from either walk call ends the list, as the end of the snapshot does.
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        ProcessInfo info;
        info.pid = entry.th32ProcessID;
        // szExeFile holds the file name alone.
        toUtf8(entry.szExeFile, std::wcslen(entry.szExeFile), info.fileName);
        processes.push_back(std::move(info));
    }
    ::CloseHandle(snapshot);
    return true;
}

bool openProcess(uint32_t pid, Process &process)
{
    process.close();
    const HANDLE handle
        = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    if (!handle)
        return failWithLastError();
    process.m_handle = handle;
    process.m_pid = pid;
    return true;
}

int lastError()
{
    return t_lastError;
}

} // namespace ProcessControl

// The Windows process backend against real processes: copies of a stand-in "dx.exe" in folders of
// their own are started, listed, matched by their path, ended and waited on. Qt-free, so it is
// cross-compiled and run under Wine by the suite (or on Windows as it is).
#include "update/private/ProcessControl.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

int g_failures = 0;

bool check(bool ok, const char *what, int line)
{
    if (!ok) {
        std::fprintf(stderr, "  FAIL line %d: %s\n", line, what);
        ++g_failures;
    }
    return ok;
}

#define CHECK(condition) check((condition), #condition, __LINE__)

std::wstring widen(const std::string &text)
{
    if (text.empty())
        return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// The form the launcher builds its own paths in: UTF-8, forward slashes.
std::string launcherPath(const std::wstring &path)
{
    std::string out;
    if (!path.empty()) {
        const int size = ::WideCharToMultiByte(
            CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
        out.resize(static_cast<size_t>(size));
        ::WideCharToMultiByte(
            CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), size, nullptr, nullptr);
    }
    for (char &c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

// Paths match without regard to case, as the client shutdown compares them.
bool samePath(const std::string &a, const std::string &b)
{
    return ::CompareStringOrdinal(widen(a).c_str(), -1, widen(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool eventually(const std::function<bool()> &condition, DWORD limitMs = 5000)
{
    const ULONGLONG deadline = ::GetTickCount64() + limitMs;
    for (;;) {
        if (condition())
            return true;
        if (::GetTickCount64() >= deadline)
            return false;
        ::Sleep(20);
    }
}

bool isListed(uint32_t pid)
{
    std::vector<ProcessControl::ProcessInfo> processes;
    if (!ProcessControl::listProcesses(processes))
        return false;
    for (const auto &info : processes) {
        if (info.pid == pid)
            return true;
    }
    return false;
}

std::wstring standInProgram()
{
    std::wstring self(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length);
    return self.substr(0, self.find_last_of(L"\\/") + 1) + L"dx.exe";
}

void removeTree(const std::wstring &folder)
{
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path);
            else
                ::DeleteFileW(path.c_str());
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(folder.c_str());
}

// A folder of this run under the temporary folder, removed with everything in it at the end.
class Workspace
{
public:
    Workspace()
    {
        std::wstring temp(MAX_PATH + 1, L'\0');
        temp.resize(::GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
        m_root = temp + L"quillmere-processcontrol-" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(m_root.c_str(), nullptr);
        // Windows may hand out the temporary folder in its short 8.3 form; processes report long paths.
        std::wstring longForm(32768, L'\0');
        const DWORD length = ::GetLongPathNameW(m_root.c_str(), longForm.data(), static_cast<DWORD>(longForm.size()));
        if (length > 0 && length < longForm.size())
            m_root = longForm.substr(0, length);
    }
    ~Workspace() { removeTree(m_root); }
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    // Copies the stand-in to <root>/<relativeFolder>/<name>; returns its full path, empty on failure.
    std::wstring placeClient(const std::wstring &relativeFolder, const std::wstring &name = L"dx.exe") const
    {
        std::wstring folder = m_root;
        size_t start = 0;
        while (start <= relativeFolder.size()) {
            const size_t end = relativeFolder.find(L'\\', start);
            folder += L"\\" + relativeFolder.substr(start, end - start);
            ::CreateDirectoryW(folder.c_str(), nullptr);
            if (end == std::wstring::npos)
                break;
            start = end + 1;
        }
        const std::wstring path = folder + L"\\" + name;
        if (!::CopyFileW(standInProgram().c_str(), path.c_str(), FALSE))
            return {};
        return path;
    }

private:
    std::wstring m_root;
};

// A stand-in started by the test. Whatever still runs at the end is ended here.
class Child
{
public:
    explicit Child(const std::wstring &program, const wchar_t *argument = nullptr)
    {
        std::wstring commandLine = L"\"" + program + L"\"";
        if (argument)
            commandLine += std::wstring(L" ") + argument;
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        if (!::CreateProcessW(
                program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &m_info)) {
            std::fprintf(stderr, "  cannot start the stand-in: error %lu\n", ::GetLastError());
            m_info = {};
        }
    }
    ~Child()
    {
        if (!m_info.hProcess)
            return;
        if (isRunning()) {
            ::TerminateProcess(m_info.hProcess, 1);
            ::WaitForSingleObject(m_info.hProcess, 5000);
        }
        ::CloseHandle(m_info.hThread);
        ::CloseHandle(m_info.hProcess);
        // Gone from the listing before the next case walks it.
        eventually([pid = m_info.dwProcessId] { return !isListed(pid); });
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return m_info.hProcess != nullptr; }
    uint32_t pid() const { return m_info.dwProcessId; }
    bool isRunning() const { return ::WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT; }
    bool endsWithin(DWORD ms) const { return ::WaitForSingleObject(m_info.hProcess, ms) == WAIT_OBJECT_0; }
    DWORD exitCode() const
    {
        DWORD code = STILL_ACTIVE;
        ::GetExitCodeProcess(m_info.hProcess, &code);
        return code;
    }
    // Lets go of our own handles, so only the backend's keep the process object alive.
    void release()
    {
        ::CloseHandle(m_info.hThread);
        ::CloseHandle(m_info.hProcess);
        m_info = {};
    }

private:
    PROCESS_INFORMATION m_info {};
};

// The walk of the client shutdown without its reports: every process of that file name is opened
// and its executable path read; the one at the expected path is ended and waited for. Returns how
// many were ended, -1 when a step failed.
int endClientsAt(const std::string &executableName, const std::string &expectedPath)
{
    std::vector<ProcessControl::ProcessInfo> processes;
    if (!ProcessControl::listProcesses(processes))
        return -1;
    int ended = 0;
    for (const auto &info : processes) {
        if (!samePath(info.fileName, executableName))
            continue;
        ProcessControl::Process process;
        if (!ProcessControl::openProcess(info.pid, process))
            return -1;
        std::string path;
        if (!process.executablePath(path)) {
            // Ended on its own since the listing: nothing left to do for it.
            if (process.waitForEnd(0) == ProcessControl::WaitResult::Ended)
                continue;
            return -1;
        }
        if (!samePath(path, expectedPath))
            continue;
        if (!process.kill() || process.waitForEnd(3000) != ProcessControl::WaitResult::Ended)
            return -1;
        ++ended;
    }
    return ended;
}

void listsTheRunningStandInWithItsPath(const Workspace &workspace)
{
    const std::wstring program = workspace.placeClient(L"launcher\\data\\client");
    if (!CHECK(!program.empty()))
        return;
    Child child(program);
    if (!CHECK(child.started()))
        return;

    std::vector<ProcessControl::ProcessInfo> processes;
    CHECK(ProcessControl::listProcesses(processes));
    bool listed = false;
    for (const auto &info : processes)
        listed = listed || (info.pid == child.pid() && info.fileName == "dx.exe");
    CHECK(listed);

    ProcessControl::Process process;
    if (!CHECK(ProcessControl::openProcess(child.pid(), process)))
        return;
    CHECK(process.isOpen());
    CHECK(process.pid() == child.pid());
    std::string path;
    CHECK(process.executablePath(path));
    CHECK(path.find('\\') == std::string::npos);
    CHECK(samePath(path, launcherPath(program)));
}

void endsOnlyTheCopyAtTheExpectedPath(const Workspace &workspace)
{
    const std::wstring client = workspace.placeClient(L"launcher\\data\\client");
    const std::wstring elsewhere = workspace.placeClient(L"other\\game");
    if (!CHECK(!client.empty() && !elsewhere.empty()))
        return;
    Child ours(client);
    Child theirs(elsewhere);
    if (!CHECK(ours.started() && theirs.started()))
        return;

    // A folder with no client in it ends nothing.
    CHECK(endClientsAt("dx.exe", launcherPath(client) + ".missing") == 0);
    CHECK(ours.isRunning() && theirs.isRunning());

    CHECK(endClientsAt("dx.exe", launcherPath(client)) == 1);
    CHECK(ours.endsWithin(5000));
    CHECK(ours.exitCode() == 0);
    CHECK(theirs.isRunning());
}

void countsAnEndedProcessAsEnded(const Workspace &workspace)
{
    const std::wstring program = workspace.placeClient(L"ended\\client");
    if (!CHECK(!program.empty()))
        return;
    Child child(program, L"--exit");
    if (!CHECK(child.started()))
        return;
    const uint32_t pid = child.pid();
    ProcessControl::Process process;
    // Our own handle keeps the process object, so it can be opened after it ended.
    if (!CHECK(ProcessControl::openProcess(pid, process)))
        return;
    CHECK(child.endsWithin(5000));
    CHECK(child.exitCode() == 3);

    CHECK(process.kill());
    CHECK(process.waitForEnd(0) == ProcessControl::WaitResult::Ended);

    child.release();
    process.close();
    // Wine lets an ended process be opened for a little while after its last handle closed.
    ProcessControl::Process late;
    CHECK(eventually([&] { return !ProcessControl::openProcess(pid, late); }));
    CHECK(ProcessControl::lastError() != 0);
    CHECK(eventually([&] { return !isListed(pid); }));
}

void waitStopsAtTheLimit(const Workspace &workspace)
{
    const std::wstring program = workspace.placeClient(L"waiting\\client");
    if (!CHECK(!program.empty()))
        return;
    Child child(program);
    if (!CHECK(child.started()))
        return;
    ProcessControl::Process process;
    if (!CHECK(ProcessControl::openProcess(child.pid(), process)))
        return;

    // Not ended by anyone: the wait must come back at its limit, with the code the reports carry.
    CHECK(process.waitForEnd(150) == ProcessControl::WaitResult::TimedOut);
    CHECK(ProcessControl::lastError() == 258);
    CHECK(child.isRunning());

    CHECK(process.kill());
    CHECK(process.waitForEnd(5000) == ProcessControl::WaitResult::Ended);
}

void matchesAClientInANonAsciiFolder(const Workspace &workspace)
{
    const std::wstring program = workspace.placeClient(L"Jo\u00e3o\\S\u00e3o Paulo\\client");
    if (!CHECK(!program.empty()))
        return;
    Child child(program);
    if (!CHECK(child.started()))
        return;
    ProcessControl::Process process;
    if (!CHECK(ProcessControl::openProcess(child.pid(), process)))
        return;
    std::string path;
    CHECK(process.executablePath(path));
    const std::string expected = launcherPath(program);
    CHECK(expected.find("/Jo\xc3\xa3o/S\xc3\xa3o Paulo/client/dx.exe") != std::string::npos);
    CHECK(samePath(path, expected));

    CHECK(endClientsAt("dx.exe", expected) == 1);
    CHECK(child.endsWithin(5000));
}

void refusesWhatIsNotOpen()
{
    ProcessControl::Process process;
    std::string path;
    CHECK(!process.isOpen());
    CHECK(!process.executablePath(path));
    CHECK(ProcessControl::lastError() == ERROR_INVALID_HANDLE);
    CHECK(!process.kill());
    CHECK(process.waitForEnd(0) == ProcessControl::WaitResult::Failed);
    // Far above any process id the system hands out.
    CHECK(!ProcessControl::openProcess(0xFFFFFFF1u, process));
    CHECK(ProcessControl::lastError() != 0);
}

} // namespace

int main()
{
    const Workspace workspace;
    struct Case
    {
        const char *name;
        std::function<void()> run;
    };
    const Case cases[] = {
        { "listsTheRunningStandInWithItsPath", [&] { listsTheRunningStandInWithItsPath(workspace); } },
        { "endsOnlyTheCopyAtTheExpectedPath", [&] { endsOnlyTheCopyAtTheExpectedPath(workspace); } },
        { "countsAnEndedProcessAsEnded", [&] { countsAnEndedProcessAsEnded(workspace); } },
        { "waitStopsAtTheLimit", [&] { waitStopsAtTheLimit(workspace); } },
        { "matchesAClientInANonAsciiFolder", [&] { matchesAClientInANonAsciiFolder(workspace); } },
        { "refusesWhatIsNotOpen", [] { refusesWhatIsNotOpen(); } },
    };
    for (const Case &testCase : cases) {
        const int before = g_failures;
        testCase.run();
        std::printf("%s %s\n", g_failures == before ? "PASS" : "FAIL", testCase.name);
        std::fflush(stdout);
    }
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}

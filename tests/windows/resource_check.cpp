// Built like the launcher's executable (GUI subsystem, its icon and manifest) and run under Wine:
// exits 0 when all of them made it into the program, otherwise with one bit per missing piece.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace {

enum Missing : int {
    GuiSubsystem = 1,
    Icon = 2,
    Manifest = 4,
    ManifestSettings = 8,
    Utf8CodePage = 16,
};

std::string manifestText()
{
    // Resource id 1 of type 24 is the manifest Windows applies when the process starts.
    const HRSRC resource = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (!resource)
        return {};
    const HGLOBAL loaded = ::LoadResource(nullptr, resource);
    const auto *data = loaded ? static_cast<const char *>(::LockResource(loaded)) : nullptr;
    return data ? std::string(data, ::SizeofResource(nullptr, resource)) : std::string();
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    int missing = 0;

    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(instance);
    const auto *nt
        = reinterpret_cast<const IMAGE_NT_HEADERS *>(reinterpret_cast<const char *>(instance) + dos->e_lfanew);
    if (nt->OptionalHeader.Subsystem != IMAGE_SUBSYSTEM_WINDOWS_GUI)
        missing |= GuiSubsystem;

    if (!::LoadImageW(instance, L"IDI_ICON1", IMAGE_ICON, 32, 32, 0))
        missing |= Icon;

    const std::string manifest = manifestText();
    if (manifest.empty())
        missing |= Manifest;
    for (const char *setting : { "level=\"asInvoker\"", "PerMonitorV2", "<longPathAware", "<activeCodePage" }) {
        if (manifest.find(setting) == std::string::npos)
            missing |= ManifestSettings;
    }
    // The manifest was not only stored but applied: the narrow code page is UTF-8.
    if (::GetACP() != CP_UTF8)
        missing |= Utf8CodePage;
    return missing;
}

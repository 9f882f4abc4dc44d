// platform_test.cpp - the platform layer (src/ext/platform_*.cpp) on its own,
// without Python: what the store and the writers' lock rely on.
//
// Built and run by tools/test.sh twice: with g++ on Linux, and with
// mingw-w64 as a Windows program under wine.  Run it in an empty scratch
// directory; it works in a new directory below the current one.  Exit
// status 0 when every check passed.
//
//   platform_test                    all checks
//   platform_test child MODE PATH    a child process the checks start and kill
#include "platform.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#define T(text) L##text
#else
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#define T(text) text
#endif

using quelmo::platform::NativePath;
namespace platform = quelmo::platform;

namespace {

// Where the platform layer names a link it refused for its owner; the
// native tests run as one user, so nothing is refused.
platform::ForeignLink g_foreign;

int g_checks = 0;
int g_failures = 0;
const char* g_test = "";

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        ++g_checks;                                                                                \
        if (!(condition)) {                                                                        \
            ++g_failures;                                                                          \
            std::fprintf(stderr, "FAIL %s (%s:%d): %s\n", g_test, __FILE__, __LINE__, #condition); \
        }                                                                                          \
    } while (0)

// Error codes are shown, since a failing call's code is most of the story.
#define CHECK_OK(call)                                                                             \
    do {                                                                                           \
        ++g_checks;                                                                                \
        int check_error_ = (call);                                                                 \
        if (check_error_ != 0) {                                                                   \
            ++g_failures;                                                                          \
            std::fprintf(stderr, "FAIL %s (%s:%d): %s returned %d\n", g_test, __FILE__, __LINE__,  \
                         #call, check_error_);                                                     \
        }                                                                                          \
    } while (0)

// --- native helpers, one pair per platform -----------------------------------------------

#ifdef _WIN32
const wchar_t kSep = L'\\';

// Test helpers create directories deeper than MAX_PATH, which only the
// "\\?\" form allows on Windows without long path support.
NativePath api(const NativePath& path)
{
    wchar_t full[4096];
    DWORD n = GetFullPathNameW(path.c_str(), 4096, full, nullptr);
    return n > 0 && n < 4096 ? L"\\\\?\\" + NativePath(full, n) : path;
}

bool make_dir(const NativePath& path)
{
    return CreateDirectoryW(api(path).c_str(), nullptr) != 0;
}
bool exists(const NativePath& path)
{
    return GetFileAttributesW(api(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}
bool remove_file(const NativePath& path)
{
    return DeleteFileW(api(path).c_str()) != 0;
}

HANDLE open_for_reading(const NativePath& path)
{
    // As the C runtime's open() shares a file (and so Python's open()): no
    // FILE_SHARE_DELETE.
    return CreateFileW(api(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string read_handle(HANDLE h)
{
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        text.append(buffer, n);
    }
    return text;
}

void close_handle(HANDLE h)
{
    CloseHandle(h);
}

bool write_handle(HANDLE h, const std::string& text)
{
    DWORD n = 0;
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) &&
           n == text.size();
}

bool write_file(const NativePath& path, const std::string& text)
{
    HANDLE h = CreateFileW(api(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = write_handle(h, text);
    CloseHandle(h);
    return ok;
}

bool set_read_only(const NativePath& path)
{
    return SetFileAttributesW(api(path).c_str(), FILE_ATTRIBUTE_READONLY) != 0;
}

bool is_read_only(const NativePath& path)
{
    DWORD attributes = GetFileAttributesW(api(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

std::string narrow(const NativePath& path);

// Only the owner may open it: the Windows form of mode 0600 is a protected
// DACL (nothing inherited) that allows the user this process runs as and
// SYSTEM, nobody else, on a file the user owns.
bool owner_only(const NativePath& path, bool report = true)
{
    HANDLE token = nullptr;
    unsigned char user_buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    BOOL have_user = GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &size);
    CloseHandle(token);
    if (!have_user) {
        return false;
    }
    PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    std::wstring named = api(path);
    if (GetNamedSecurityInfoW(&named[0], SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // wine keeps no security descriptor: it makes one up from the Unix mode
    // bits, never protected, so only the ACEs can be checked there.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    bool ok = GetSecurityDescriptorControl(descriptor, &control, &revision) &&
              (wine || (control & SE_DACL_PROTECTED)) && owner != nullptr &&
              EqualSid(owner, user) && dacl != nullptr && dacl->AceCount == 2;
    bool user_seen = false, system_seen = false;
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ok = GetAce(dacl, i, &ace) &&
             static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE;
        if (ok) {
            PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            user_seen = user_seen || EqualSid(sid, user);
            system_seen = system_seen || IsWellKnownSid(sid, WinLocalSystemSid);
        }
    }
    if (report && !(ok && user_seen && system_seen)) {
        LPWSTR text = nullptr;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
                descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                &text, nullptr)) {
            std::fprintf(stderr, "  not owner-only: %s: %s\n", narrow(path).c_str(),
                         narrow(text).c_str());
            LocalFree(text);
        }
    }
    LocalFree(descriptor);
    return ok && user_seen && system_seen;
}

// --- spying on the layer's calls of kernel32 ---
//
// The layer calls the system through this program's import table, so a
// slot of it can be pointed at a stand-in for a while: to see the order of
// its calls on the temporary file, and to answer a rename as a network
// share or an exFAT drive would.

// The import table's slot of kernel32's `function`, or nullptr.
void** import_slot(const char* function)
{
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
    for (; imports.VirtualAddress != 0 && module->Name != 0; ++module) {
        if (_stricmp(reinterpret_cast<char*>(base + module->Name), "kernel32.dll") != 0) {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
            base + (module->OriginalFirstThunk ? module->OriginalFirstThunk : module->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            auto* named = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<char*>(named->Name), function) == 0) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

// Points kernel32's `function` at `stand_in` until destroyed; `original`
// receives the real one.
class Hook {
public:
    Hook(const char* function, void* stand_in, void** original) : slot_(import_slot(function))
    {
        if (slot_ != nullptr) {
            *original = *slot_;
            saved_ = *slot_;
            put(stand_in);
        }
    }
    ~Hook()
    {
        if (slot_ != nullptr) {
            put(saved_);
        }
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    bool active() const { return slot_ != nullptr; }

private:
    void put(void* value)
    {
        DWORD old = 0;
        VirtualProtect(slot_, sizeof value, PAGE_READWRITE, &old);
        *slot_ = value;
        VirtualProtect(slot_, sizeof value, old, &old);
    }
    void** slot_;
    void* saved_ = nullptr;
};

using SetInfoFn = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
using HandleFn = BOOL(WINAPI*)(HANDLE);

struct Spy {
    SetInfoFn set_info = nullptr;
    HandleFn flush = nullptr;
    HandleFn close = nullptr;
    HANDLE file = nullptr;     // the handle whose calls are recorded
    std::string events;        // "flush rename-ex rename close ..."
    DWORD rename_ex_error = 0; // answer every FileRenameInfoEx with this
    DWORD rename_error = 0;    // answer the classic rename with this ...
    int rename_errors = 0;     // ... so many times (-1: always)
    int renames = 0;           // rename calls of either kind
};
Spy g_spy;

constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

BOOL WINAPI spy_set_info(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (h == g_spy.file && (kind == FileRenameInfo || kind == kRenameInfoEx)) {
        ++g_spy.renames;
        g_spy.events += kind == kRenameInfoEx ? "rename-ex " : "rename ";
        if (kind == kRenameInfoEx && g_spy.rename_ex_error != 0) {
            SetLastError(g_spy.rename_ex_error);
            return FALSE;
        }
        if (kind == FileRenameInfo && g_spy.rename_errors != 0) {
            if (g_spy.rename_errors > 0) {
                --g_spy.rename_errors;
            }
            SetLastError(g_spy.rename_error);
            return FALSE;
        }
    }
    return g_spy.set_info(h, kind, info, size);
}

BOOL WINAPI spy_flush(HANDLE h)
{
    if (h == g_spy.file) {
        g_spy.events += "flush ";
    }
    return g_spy.flush(h);
}

BOOL WINAPI spy_close(HANDLE h)
{
    if (h == g_spy.file) {
        g_spy.events += "close ";
        g_spy.file = nullptr; // the value may be reused
    }
    return g_spy.close(h);
}

// Records the layer's calls on `file` while it lives.
struct Spying {
    explicit Spying(HANDLE file)
        : set_info("SetFileInformationByHandle", reinterpret_cast<void*>(&spy_set_info),
                   reinterpret_cast<void**>(&g_spy.set_info)),
          flush("FlushFileBuffers", reinterpret_cast<void*>(&spy_flush),
                reinterpret_cast<void**>(&g_spy.flush)),
          close("CloseHandle", reinterpret_cast<void*>(&spy_close),
                reinterpret_cast<void**>(&g_spy.close))
    {
        g_spy.file = file;
        g_spy.events.clear();
        g_spy.renames = 0;
    }
    ~Spying()
    {
        g_spy.file = nullptr;
        g_spy.rename_ex_error = 0;
        g_spy.rename_error = 0;
        g_spy.rename_errors = 0;
    }
    bool active() const { return set_info.active() && flush.active() && close.active(); }
    Spying(const Spying&) = delete;
    Spying& operator=(const Spying&) = delete;
    Hook set_info, flush, close;
};

std::vector<NativePath> list_dir(const NativePath& dir)
{
    std::vector<NativePath> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((api(dir) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        NativePath name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

// A symbolic link `link` -> `target` (relative), or false where the system
// (or wine) cannot make one.
bool make_symlink(const NativePath& target, const NativePath& link)
{
    const DWORD unprivileged = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), unprivileged)) {
        return false;
    }
    DWORD attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string narrow(const NativePath& path)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

unsigned long own_pid()
{
    return GetCurrentProcessId();
}
NativePath number(unsigned long value)
{
    return std::to_wstring(value);
}
void pause_briefly(int ms)
{
    Sleep(static_cast<DWORD>(ms));
}

// A child process of this program that reports on a pipe.
struct Child {
    HANDLE process = nullptr;
    HANDLE output = nullptr;
    unsigned long pid = 0;
};

bool spawn(const char* mode, const NativePath& path, Child& child)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        return false;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    NativePath command = L"\"" + NativePath(exe) + L"\" child " +
                         NativePath(mode, mode + std::strlen(mode)) + L" \"" + path + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION info = {};
    BOOL ok = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &info);
    CloseHandle(write_end);
    if (!ok) {
        CloseHandle(read_end);
        return false;
    }
    CloseHandle(info.hThread);
    child.process = info.hProcess;
    child.output = read_end;
    child.pid = info.dwProcessId;
    return true;
}

std::string read_line(Child& child)
{
    std::string line;
    char c;
    DWORD n = 0;
    while (ReadFile(child.output, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
        line += c;
    }
    return line;
}

void kill_and_reap(Child& child)
{
    TerminateProcess(child.process, 9);
    WaitForSingleObject(child.process, INFINITE);
    CloseHandle(child.output);
    // The process handle stays open until the end of the test, so the pid
    // is not reused meanwhile.
}

void child_report(const char* text)
{
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &n,
              nullptr);
}

[[noreturn]] void wait_forever()
{
    for (;;) {
        Sleep(INFINITE);
    }
}

#else // POSIX

const char kSep = '/';

bool make_dir(const NativePath& path)
{
    return ::mkdir(path.c_str(), 0700) == 0;
}
bool exists(const NativePath& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}
bool remove_file(const NativePath& path)
{
    return ::unlink(path.c_str()) == 0;
}

int open_for_reading(const NativePath& path)
{
    return ::open(path.c_str(), O_RDONLY);
}

std::string read_handle(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

void close_handle(int fd)
{
    ::close(fd);
}

bool write_handle(int fd, const std::string& text)
{
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool write_file(const NativePath& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = write_handle(fd, text);
    ::close(fd);
    return ok;
}

bool set_read_only(const NativePath& path)
{
    return ::chmod(path.c_str(), 0444) == 0;
}

bool is_read_only(const NativePath& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

bool owner_only(const NativePath& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

std::vector<NativePath> list_dir(const NativePath& dir)
{
    std::vector<NativePath> names;
    DIR* entries = ::opendir(dir.c_str());
    if (entries == nullptr) {
        return names;
    }
    while (const struct dirent* entry = ::readdir(entries)) {
        NativePath name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(entries);
    std::sort(names.begin(), names.end());
    return names;
}

bool make_symlink(const NativePath& target, const NativePath& link)
{
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

std::string narrow(const NativePath& path)
{
    return path;
}

unsigned long own_pid()
{
    return static_cast<unsigned long>(::getpid());
}
NativePath number(unsigned long value)
{
    return std::to_string(value);
}
void pause_briefly(int ms)
{
    ::usleep(static_cast<useconds_t>(ms) * 1000);
}

struct Child {
    pid_t pid = -1;
    int output = -1;
};

int child_main(const char* mode, const NativePath& path);

bool spawn(const char* mode, const NativePath& path, Child& child)
{
    int ends[2];
    if (::pipe(ends) != 0) {
        return false;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
        ::_exit(child_main(mode, path));
    }
    ::close(ends[1]);
    child.pid = pid;
    child.output = ends[0];
    return true;
}

std::string read_line(Child& child)
{
    std::string line;
    char c;
    while (::read(child.output, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

void kill_and_reap(Child& child)
{
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.output);
}

void child_report(const char* text)
{
    (void)::write(STDOUT_FILENO, text, std::strlen(text));
}

[[noreturn]] void wait_forever()
{
    for (;;) {
        ::pause();
    }
}

#endif

NativePath join(const NativePath& dir, const NativePath& name)
{
    return dir + kSep + name;
}

std::string read_file(const NativePath& path)
{
    auto h = open_for_reading(path);
    if (h == platform::kNoFile) {
        return "<missing>";
    }
    std::string text = read_handle(h);
    close_handle(h);
    return text;
}

bool starts_with(const NativePath& text, const NativePath& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The temporary files (".<name>.*.tmp") in `dir`.
std::vector<NativePath> temps_in(const NativePath& dir)
{
    std::vector<NativePath> temps;
    for (const NativePath& name : list_dir(dir)) {
        if (name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, T(".tmp")) == 0) {
            temps.push_back(name);
        }
    }
    return temps;
}

// --- the child processes -----------------------------------------------------------------

// "hold-lock": takes the lock file PATH and keeps it until killed.
// "die-writing": begins a save of PATH, writes into the temporary file and
// is killed in the middle.
int run_child(const char* mode, const NativePath& path)
{
    if (std::strcmp(mode, "hold-lock") == 0) {
        platform::LockFile lock;
        int error = 0;
        if (platform::open_lock_file(path, lock, g_foreign) != 0 ||
            platform::try_lock(lock, error) != platform::LockResult::acquired) {
            child_report("failed\n");
            return 1;
        }
        child_report("locked\n");
        wait_forever();
    }
    if (std::strcmp(mode, "die-writing") == 0) {
        static platform::Replacement temp; // never destroyed: the process is killed
        if (temp.begin(path) != 0 || !write_handle(temp.file(), "secret")) {
            child_report("failed\n");
            return 1;
        }
        child_report("writing\n");
        wait_forever();
    }
    return 2;
}

#ifndef _WIN32
int child_main(const char* mode, const NativePath& path)
{
    return run_child(mode, path);
}
#endif

// --- the checks --------------------------------------------------------------------------

NativePath g_root;

// A new directory for one test.
NativePath fresh_dir(const NativePath& name)
{
    NativePath dir = join(g_root, name);
    CHECK(make_dir(dir));
    return dir;
}

// One whole save of `text` over `target`, as the store makes it.
int save(const NativePath& target, const std::string& text)
{
    platform::Replacement temp;
    int error = temp.begin(target);
    if (error != 0) {
        return error;
    }
    if (!write_handle(temp.file(), text)) {
        return -100;
    }
    temp.keep_owner();
    if ((error = temp.sync()) != 0 || (error = temp.set_mode(0600)) != 0) {
        return error;
    }
    return temp.commit();
}

void temp_beside_target()
{
    NativePath dir = fresh_dir(T("beside"));
    NativePath target = join(dir, T("systems.json"));
    CHECK(write_file(target, "old"));
    NativePath prefix = join(dir, T(".systems.json.") + number(own_pid()) + T("."));
    {
        platform::Replacement first;
        platform::Replacement second;
        CHECK_OK(first.begin(target));
        CHECK_OK(second.begin(target));
        CHECK(first.file() != platform::kNoFile);
        CHECK(starts_with(first.temp_path(), prefix));
        CHECK(first.temp_path().size() == prefix.size() + 16 + 4);
        CHECK(first.temp_path() != second.temp_path());
        CHECK(exists(first.temp_path()) && exists(second.temp_path()));
        CHECK(owner_only(first.temp_path()));
        CHECK(first.directory() == dir);
        CHECK(temps_in(dir).size() == 2);
    }
    // Neither committed: both removed, the target untouched.
    CHECK(temps_in(dir).empty());
    CHECK(read_file(target) == "old");

    NativePath directory;
    CHECK_OK(platform::directory_of(target, directory));
    CHECK(directory == dir);
    CHECK_OK(platform::directory_of(T("bare.json"), directory));
    CHECK(directory == T("."));

    // No directory: begin fails and creates nothing.
    platform::Replacement nowhere;
    CHECK(nowhere.begin(join(join(dir, T("missing")), T("systems.json"))) != 0);
}

void write_sync_replace()
{
    NativePath dir = fresh_dir(T("replace"));
    NativePath target = join(dir, T("systems.json"));
    CHECK(write_file(target, "old"));
    platform::Replacement temp;
    CHECK_OK(temp.begin(target));
    // Part of the text through a second handle of the file, as the store's
    // io layer writes (a duplicate on Windows), the rest through the first.
    platform::FileHandle copy = platform::kNoFile;
    CHECK_OK(platform::duplicate_file(temp.file(), copy));
    CHECK(write_handle(copy, "[1, "));
    platform::close_file(copy);
    CHECK(write_handle(temp.file(), "2]"));
    temp.keep_owner();
    CHECK_OK(temp.sync());
    CHECK_OK(temp.set_mode(0600));
    CHECK(read_file(target) == "old"); // nothing visible before the rename
    CHECK_OK(temp.commit());
    CHECK(read_file(target) == "[1, 2]");
    CHECK(owner_only(target));
    CHECK(!is_read_only(target));
    CHECK(list_dir(dir) == std::vector<NativePath>{T("systems.json")});

    // A target that does not exist yet is created the same way.
    NativePath fresh = join(dir, T("new.json"));
    CHECK_OK(save(fresh, "first"));
    CHECK(read_file(fresh) == "first");
}

void replace_read_only()
{
    NativePath dir = fresh_dir(T("read-only"));
    NativePath target = join(dir, T("systems.json"));
    CHECK(write_file(target, "old"));
    CHECK(set_read_only(target));
    CHECK(is_read_only(target));
    CHECK_OK(save(target, "new"));
    CHECK(read_file(target) == "new");
    CHECK(!is_read_only(target));
    CHECK(temps_in(dir).empty());
}

void replace_while_read()
{
    NativePath dir = fresh_dir(T("reader"));
    NativePath target = join(dir, T("systems.json"));
    CHECK(write_file(target, "old"));

    // A reader that opened the file before the rename and closes it soon
    // after: it reads the old text, and the save succeeds (on Windows once
    // the reader has closed it).
    auto reader = open_for_reading(target);
    CHECK(reader != platform::kNoFile);
    std::string seen;
    std::thread closer([&] {
        pause_briefly(100);
        seen = read_handle(reader);
        close_handle(reader);
    });
    int error = save(target, "new");
    closer.join();
    CHECK_OK(error);
    CHECK(seen == "old");
    CHECK(read_file(target) == "new");

    // A reader that keeps it open: POSIX replaces the name under it; Windows
    // gives up after a while and leaves the old file as it was.
    reader = open_for_reading(target);
    error = save(target, "newer");
#ifdef _WIN32
    CHECK(error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION);
    CHECK(read_file(target) == "new");
#else
    CHECK_OK(error);
    CHECK(read_file(target) == "newer");
#endif
    CHECK(read_handle(reader) == "new");
    close_handle(reader);
    CHECK(temps_in(dir).empty());
}

void link_free()
{
    NativePath dir = fresh_dir(T("links"));
    NativePath target = join(dir, T("systems.json"));
    CHECK(write_file(target, "old"));

    platform::Replacement temp;
    CHECK_OK(temp.begin(target));
    CHECK(write_handle(temp.file(), "new"));
    NativePath planted = join(dir, T("planted"));
    CHECK(write_file(planted, "attacker"));
#ifdef _WIN32
    // The open temporary file's name cannot be taken from it: not renamed,
    // not deleted, not replaced.
    NativePath elsewhere = join(dir, T("moved"));
    CHECK(!MoveFileW(temp.temp_path().c_str(), elsewhere.c_str()));
    CHECK(!DeleteFileW(temp.temp_path().c_str()));
    CHECK(!MoveFileExW(planted.c_str(), temp.temp_path().c_str(), MOVEFILE_REPLACE_EXISTING));
    CHECK_OK(temp.commit());
    CHECK(read_file(target) == "new");
#else
    // Another file renamed under the temporary name is never put in the
    // target's place.
    CHECK(::rename(planted.c_str(), temp.temp_path().c_str()) == 0);
    CHECK(temp.commit() == platform::Replacement::kTempReplaced);
    CHECK(read_file(target) == "old");
#endif

    // A link as the target: the file it names is replaced, the link stays.
    NativePath real = join(dir, T("real.json"));
    NativePath link = join(dir, T("link.json"));
    CHECK(write_file(real, "real"));
    if (!make_symlink(T("real.json"), link)) {
        std::printf("note: symbolic links cannot be made here; link checks skipped\n");
        return;
    }
    platform::Resolved resolved;
    CHECK_OK(platform::resolve_final_link(link, resolved, g_foreign));
    CHECK_OK(save(resolved.file, "saved"));
    CHECK(read_file(real) == "saved");
    CHECK(read_file(link) == "saved");
    CHECK_OK(platform::resolve_final_link(target, resolved, g_foreign));
    CHECK(resolved.file == target);
    // A loop of links cannot be resolved.
    CHECK(make_symlink(T("loop-b"), join(dir, T("loop-a"))));
    CHECK(make_symlink(T("loop-a"), join(dir, T("loop-b"))));
    CHECK(platform::resolve_final_link(join(dir, T("loop-a")), resolved, g_foreign) != 0);

    // A link under the lock file's name is refused, not followed.
    NativePath lock_path;
    CHECK_OK(platform::lock_path_for(real, lock_path));
    CHECK(make_symlink(T("elsewhere.lock"), lock_path));
    platform::LockFile lock;
    CHECK(platform::open_lock_file(lock_path, lock, g_foreign) != 0);
    CHECK(!exists(join(dir, T("elsewhere.lock"))));
    platform::close_lock_file(lock);
#ifndef _WIN32
    // A FIFO is nothing to read or replace.
    NativePath fifo = join(dir, T("fifo"));
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    CHECK(platform::resolve_final_link(fifo, resolved, g_foreign) == platform::kNotRegular);
    CHECK(platform::check_readable(fifo) == platform::kNotRegular);
    CHECK_OK(platform::check_readable(real));
    // Every step after the resolution works in the directory it found:
    // swapped for a link afterwards (one of the writer's own, which a new
    // resolution would follow), that directory still receives the lock
    // file and the new file, and the link's target nothing.
    {
        NativePath home = join(dir, T("home"));
        NativePath other = join(dir, T("other"));
        NativePath aside = join(dir, T("aside"));
        CHECK(make_dir(home) && make_dir(other));
        platform::Resolved pinned;
        CHECK_OK(platform::resolve_final_link(join(home, T("s.json")), pinned, g_foreign));
        CHECK(::rename(home.c_str(), aside.c_str()) == 0);
        CHECK(make_symlink(T("other"), home));
        NativePath pinned_lock_path;
        CHECK_OK(platform::lock_path_for(pinned.file, pinned_lock_path));
        platform::LockFile pinned_lock;
        CHECK_OK(platform::open_lock_file(pinned, pinned_lock_path, pinned_lock, g_foreign));
        platform::close_lock_file(pinned_lock);
        platform::Replacement temp;
        CHECK_OK(temp.begin(pinned));
        CHECK(write_handle(temp.file(), "pinned"));
        CHECK_OK(temp.commit());
        std::string content;
        CHECK_OK(platform::read_resolved(pinned, content));
        CHECK(content == "pinned");
        CHECK(read_file(join(aside, T("s.json"))) == "pinned");
        CHECK(exists(join(aside, T("s.json.lock"))));
        CHECK(list_dir(other).empty());
        // By its old name the file is now the link's target's (missing
        // there), while the held directory has it: not the file locked.
        // Back under its old name it is again; missing under both, too.
        CHECK(platform::check_locked_file(pinned, join(home, T("s.json"))) == platform::kNotLocked);
        CHECK(::unlink(home.c_str()) == 0 && make_symlink(T("aside"), home));
        CHECK_OK(platform::check_locked_file(pinned, join(home, T("s.json"))));
        CHECK(::unlink(join(aside, T("s.json")).c_str()) == 0);
        CHECK_OK(platform::check_locked_file(pinned, join(home, T("s.json"))));
        CHECK(write_file(join(other, T("s.json")), "other"));
        CHECK(::unlink(home.c_str()) == 0 && make_symlink(T("other"), home));
        CHECK(platform::check_locked_file(pinned, join(home, T("s.json"))) == platform::kNotLocked);
        CHECK(::unlink(join(other, T("s.json")).c_str()) == 0);
        CHECK(write_file(join(aside, T("s.json")), "pinned"));
        // A FIFO there since is the same file under both, and refused.
        NativePath fifo_there = join(aside, T("s.json"));
        CHECK(::unlink(fifo_there.c_str()) == 0 && ::mkfifo(fifo_there.c_str(), 0600) == 0);
        CHECK(platform::check_locked_file(pinned, fifo_there) == platform::kNotRegular);
        CHECK(::unlink(fifo_there.c_str()) == 0);
        CHECK(write_file(fifo_there, "pinned"));
        // What is put under the name since: a directory fails as a read of
        // it by name does, and a link is never followed.
        NativePath placed = join(aside, T("s.json"));
        CHECK(::unlink(placed.c_str()) == 0 && make_dir(placed));
        CHECK(platform::read_resolved(pinned, content) == EISDIR);
        CHECK(::rmdir(placed.c_str()) == 0 && make_symlink(T("s.json.lock"), placed));
        CHECK(platform::read_resolved(pinned, content) == ELOOP);
    }
    // A directory others share is never to be made owner-only: a sticky
    // one, or one others may write that is not ours.  Ours, it may be.
    {
        NativePath shared = join(dir, T("shared"));
        CHECK(make_dir(shared) && ::chmod(shared.c_str(), 01777) == 0);
        CHECK(platform::check_unshared_directory(shared) == platform::kSharedDirectory);
        CHECK(::chmod(shared.c_str(), 0777) == 0);
        CHECK_OK(platform::check_unshared_directory(shared));
        if (::geteuid() == 0) {
            CHECK(::chmod(shared.c_str(), 0770) == 0 && ::chown(shared.c_str(), 4242, 4242) == 0);
            CHECK(platform::check_unshared_directory(shared) == platform::kSharedDirectory);
            CHECK(::chmod(shared.c_str(), 0755) == 0);
            CHECK_OK(platform::check_unshared_directory(shared));
        }
        CHECK_OK(platform::check_unshared_directory(join(dir, T("missing"))));
    }
    // Links of another user are refused, as the last component and in the
    // directory part alike, and named; only root can make one here.
    if (::geteuid() != 0) {
        std::printf("note: not root; links of another user not checked\n");
        return;
    }
    auto ends_with = [](const NativePath& path, const NativePath& end) {
        return path.size() >= end.size() &&
               path.compare(path.size() - end.size(), end.size(), end) == 0;
    };
    NativePath others = join(dir, T("others"));
    CHECK(make_symlink(T("real.json"), others));
    CHECK(::lchown(others.c_str(), 4242, 4242) == 0);
    platform::ForeignLink foreign;
    CHECK(platform::resolve_final_link(others, resolved, foreign) == platform::kForeignLink);
    CHECK(foreign.link == others && foreign.owner == 4242);
    CHECK(make_dir(join(dir, T("sub"))));
    NativePath via = join(dir, T("via"));
    CHECK(make_symlink(T("sub"), via));
    CHECK_OK(platform::resolve_final_link(join(via, T("x.json")), resolved, foreign));
    CHECK(::lchown(via.c_str(), 4242, 4242) == 0);
    CHECK(platform::resolve_final_link(join(via, T("x.json")), resolved, foreign) ==
          platform::kForeignLink);
    CHECK(ends_with(foreign.link, T("/via")) && foreign.owner == 4242);
    // Also behind a link of the writer's own that leads through it.
    NativePath mine = join(dir, T("mine"));
    CHECK(make_symlink(T("via/x.json"), mine));
    CHECK(platform::resolve_final_link(mine, resolved, foreign) == platform::kForeignLink);
    CHECK(ends_with(foreign.link, T("/via")));
#endif
}

void lock_between_handles()
{
    NativePath dir = fresh_dir(T("lock"));
    NativePath target = join(dir, T("systems.json"));
    NativePath lock_path;
    CHECK_OK(platform::lock_path_for(target, lock_path));
    CHECK(lock_path == target + T(".lock"));

    platform::LockFile first, second;
    int error = 0;
    CHECK_OK(platform::open_lock_file(lock_path, first, g_foreign));
    CHECK_OK(platform::open_lock_file(lock_path, second, g_foreign));
    CHECK(platform::try_lock(first, error) == platform::LockResult::acquired);
    CHECK(platform::try_lock(second, error) == platform::LockResult::busy);
    CHECK(owner_only(lock_path));
    platform::close_lock_file(first);
    CHECK(first.file == platform::kNoFile);
    CHECK(platform::try_lock(second, error) == platform::LockResult::acquired);
    platform::close_lock_file(second);

    // A missing directory is told apart from other failures.
    platform::LockFile nowhere;
    error =
        platform::open_lock_file(join(join(dir, T("missing")), T("x.lock")), nowhere, g_foreign);
    CHECK(error != 0 && platform::is_missing_directory(error));
    // A directory under the lock's name is nothing to lock.
    NativePath taken = join(dir, T("taken.lock"));
    CHECK(make_dir(taken));
    error = platform::open_lock_file(taken, nowhere, g_foreign);
    CHECK(error != 0 && !platform::is_missing_directory(error));
}

void lock_dies_with_holder()
{
    NativePath dir = fresh_dir(T("lock-holder"));
    NativePath lock_path = join(dir, T("systems.json.lock"));
    Child child;
    CHECK(spawn("hold-lock", lock_path, child));
    CHECK(read_line(child) == "locked");
    platform::LockFile lock;
    int error = 0;
    CHECK_OK(platform::open_lock_file(lock_path, lock, g_foreign));
    CHECK(platform::try_lock(lock, error) == platform::LockResult::busy);
    kill_and_reap(child);
    // The system releases a dead process's locks, on Windows a moment after
    // the process ends.
    platform::LockResult result = platform::LockResult::busy;
    const double deadline = platform::monotonic_seconds() + 10;
    while ((result = platform::try_lock(lock, error)) == platform::LockResult::busy &&
           platform::monotonic_seconds() < deadline) {
        platform::sleep_seconds(0.01);
    }
    CHECK(result == platform::LockResult::acquired);
    platform::close_lock_file(lock);
}

// A waiter in the system's blocking call has the lock as soon as its holder
// lets go; a wait that its caller left behind (a timeout, a signal) drops
// the lock it takes too late.
void lock_wait_until_released()
{
    using platform::LockResult;
    NativePath dir = fresh_dir(T("lock-wait"));
    NativePath lock_path = join(dir, T("systems.json.lock"));
    platform::LockFile holder, waiter, third;
    int error = 0;
    CHECK_OK(platform::open_lock_file(lock_path, holder, g_foreign));
    CHECK_OK(platform::open_lock_file(lock_path, waiter, g_foreign));
    CHECK_OK(platform::open_lock_file(lock_path, third, g_foreign));
    CHECK(platform::try_lock(holder, error) == LockResult::acquired);
    {
        platform::LockWait wait;
        CHECK_OK(wait.start(waiter));
        CHECK(wait.wait(0.01, error) == LockResult::busy);
        platform::close_lock_file(holder);
        CHECK(wait.wait(60, error) == LockResult::acquired);
    }
    // The caller's own descriptor holds it, the waiting thread's is closed.
    CHECK(platform::try_lock(third, error) == LockResult::busy);
    platform::close_lock_file(waiter);
    CHECK(platform::try_lock(third, error) == LockResult::acquired);

    platform::LockFile left;
    CHECK_OK(platform::open_lock_file(lock_path, left, g_foreign));
    {
        platform::LockWait wait;
        CHECK_OK(wait.start(left));
        CHECK(wait.wait(0, error) == LockResult::busy);
    }
    platform::close_lock_file(left);
    platform::close_lock_file(third);
    // The thread left waiting takes the lock now and lets it go at once.
    platform::LockFile after;
    CHECK_OK(platform::open_lock_file(lock_path, after, g_foreign));
    LockResult result = LockResult::busy;
    const double deadline = platform::monotonic_seconds() + 30;
    while ((result = platform::try_lock(after, error)) == LockResult::busy &&
           platform::monotonic_seconds() < deadline) {
        platform::sleep_seconds(0.01);
    }
    CHECK(result == LockResult::acquired);
    platform::close_lock_file(after);
}

// The lock file is named after the file as the file system finds it: on
// Windows a name's trailing dots and spaces are dropped, so that
// "systems.json." and "systems.json" share one lock; elsewhere they are two
// files with two locks.
void lock_names()
{
    NativePath lock_path;
#ifdef _WIN32
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"d\\systems.json.", L"d\\systems.json.lock"},
        {L"d\\systems.json ", L"d\\systems.json.lock"},
        {L"d/systems.json. .", L"d/systems.json.lock"},
        {L"C:systems.json..", L"C:systems.json.lock"},
        {L"d.\\systems.json", L"d.\\systems.json.lock"},
        // Taken literally: a different file.
        {L"\\\\?\\C:\\d\\systems.json.", L"\\\\?\\C:\\d\\systems.json..lock"},
    };
#else
    const std::pair<const char*, const char*> cases[] = {
        {"d/systems.json.", "d/systems.json..lock"},
        {"d/systems.json ", "d/systems.json .lock"},
    };
#endif
    for (const auto& [target, expected] : cases) {
        CHECK_OK(platform::lock_path_for(target, lock_path));
        CHECK(lock_path == expected);
    }
}

void stale_temps()
{
    NativePath dir = fresh_dir(T("stale"));
    NativePath target = join(dir, T("systems.json"));
    CHECK(write_file(target, "old"));
    Child child;
    CHECK(spawn("die-writing", target, child));
    CHECK(read_line(child) == "writing");
    std::vector<NativePath> temps = temps_in(dir);
    CHECK(temps.size() == 1);
    NativePath dead = temps.empty() ? NativePath() : join(dir, temps[0]);
    CHECK(starts_with(dead, join(dir, T(".systems.json.") + number(child.pid) + T("."))));

    // Files the cleanup must leave: a live writer's (this process), another
    // target's, and names not of the pattern.
    NativePath hex = T("0123456789abcdef.tmp");
    NativePath live = join(dir, T(".systems.json.") + number(own_pid()) + T(".") + hex);
    NativePath other = join(dir, T(".other.json.") + number(child.pid) + T(".") + hex);
    NativePath odd = join(dir, T(".systems.json.") + number(child.pid) + T(".xyz.tmp"));
    for (const NativePath& path : {live, other, odd}) {
        CHECK(write_file(path, "keep"));
    }
#ifdef _WIN32
    // What keeps a live writer's file on Windows: its handle, which does
    // not share deletion.
    HANDLE live_writer = open_for_reading(live);
    CHECK(live_writer != INVALID_HANDLE_VALUE);
#endif

    platform::remove_stale_temps(target);
    CHECK(exists(dead)); // its writer is still alive
    kill_and_reap(child);
    platform::remove_stale_temps(target);
    CHECK(!exists(dead));
    CHECK(exists(live) && exists(other) && exists(odd));
    CHECK(read_file(target) == "old");
#ifdef _WIN32
    close_handle(live_writer);
#endif
    for (const NativePath& path : {live, other, odd}) {
        remove_file(path);
    }
}

#ifdef _WIN32
bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The data is flushed before the rename, and the handle closed at once
// after it: until then the handle, which holds DELETE access, is open on
// what is now the target, and a reader that opens the target without
// FILE_SHARE_DELETE (Python's open()) is refused.
void flush_rename_close()
{
    NativePath dir = fresh_dir(T("order"));
    NativePath target = join(dir, T("systems.json"));
    CHECK(write_file(target, "old"));
    platform::Replacement temp;
    CHECK_OK(temp.begin(target));
    CHECK(write_handle(temp.file(), "new"));
    {
        Spying spying(temp.file());
        CHECK(spying.active());
        CHECK_OK(temp.sync());
        CHECK_OK(temp.set_mode(0600));
        CHECK_OK(temp.commit());
        const std::string& events = g_spy.events;
        const std::size_t rename = events.find("rename");
        CHECK(events.compare(0, 6, "flush ") == 0);
        CHECK(rename != std::string::npos && events.find("flush", rename) == std::string::npos);
        CHECK(ends_with(events, "rename close ") || ends_with(events, "rename-ex close "));
        std::printf("  calls on the temporary file: %s\n", events.c_str());
    }
    CHECK(read_file(target) == "new");
}

// A POSIX-style rename refused (SMB shares and exFAT answer access denied)
// falls back to the classic one; a refusal for want of permission is
// reported at once; only a sharing violation is waited out.
void rename_refusals()
{
    NativePath dir = fresh_dir(T("refused"));
    NativePath target = join(dir, T("systems.json"));
    CHECK(write_file(target, "old"));
    {
        platform::Replacement temp;
        CHECK_OK(temp.begin(target));
        CHECK(write_handle(temp.file(), "new"));
        Spying spying(temp.file());
        g_spy.rename_ex_error = ERROR_ACCESS_DENIED;
        CHECK_OK(temp.commit());
        CHECK(g_spy.events == "rename-ex rename close ");
    }
    CHECK(read_file(target) == "new");
    {
        platform::Replacement temp;
        CHECK_OK(temp.begin(target));
        CHECK(write_handle(temp.file(), "newer"));
        Spying spying(temp.file());
        g_spy.rename_ex_error = ERROR_ACCESS_DENIED;
        g_spy.rename_error = ERROR_ACCESS_DENIED;
        g_spy.rename_errors = -1;
        CHECK(temp.commit() == ERROR_ACCESS_DENIED);
        // Each form once, and once more after seeing that nobody holds the
        // target: no waiting.
        CHECK(g_spy.renames <= 3);
        std::printf("  renames tried for a refusal: %d\n", g_spy.renames);
    }
    CHECK(read_file(target) == "new");
    CHECK(temps_in(dir).empty());
    {
        platform::Replacement temp;
        CHECK_OK(temp.begin(target));
        CHECK(write_handle(temp.file(), "newest"));
        Spying spying(temp.file());
        g_spy.rename_ex_error = ERROR_ACCESS_DENIED;
        g_spy.rename_error = ERROR_SHARING_VIOLATION;
        g_spy.rename_errors = 3;
        CHECK_OK(temp.commit());
        CHECK(g_spy.renames == 5);
    }
    CHECK(read_file(target) == "newest");
}

using CreateFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                 HANDLE);
CreateFn g_create = nullptr;
DWORD g_create_access = 0;

HANDLE WINAPI spy_create(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE model)
{
    g_create_access |= access;
    return g_create(name, access, share, security, disposition, flags, model);
}

// LockFileEx wants read or write access, either: a read-only lock file
// locks too.  (wine opens a read-only file for writing anyway, so the
// access asked for is checked as well.)
void read_only_lock_file()
{
    NativePath dir = fresh_dir(T("lock-read-only"));
    NativePath lock_path = join(dir, T("systems.json.lock"));
    CHECK(write_file(lock_path, ""));
    CHECK(set_read_only(lock_path));
    platform::LockFile first, second;
    int error = 0;
    {
        g_create_access = 0;
        Hook create("CreateFileW", reinterpret_cast<void*>(&spy_create),
                    reinterpret_cast<void**>(&g_create));
        CHECK(create.active());
        CHECK_OK(platform::open_lock_file(lock_path, first, g_foreign));
    }
    CHECK((g_create_access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) ==
          0);
    CHECK_OK(platform::open_lock_file(lock_path, second, g_foreign));
    CHECK(platform::try_lock(first, error) == platform::LockResult::acquired);
    CHECK(platform::try_lock(second, error) == platform::LockResult::busy);
    platform::close_lock_file(first);
    platform::close_lock_file(second);
}

// A lock file made before lock files were owner-only (whatever the
// directory gave it) is made owner-only by the next writer that owns it.
void old_lock_file_restricted()
{
    NativePath dir = fresh_dir(T("lock-old"));
    NativePath lock_path = join(dir, T("systems.json.lock"));
    CHECK(write_file(lock_path, ""));
    platform::LockFile lock;
    CHECK_OK(platform::open_lock_file(lock_path, lock, g_foreign));
    CHECK(owner_only(lock_path));
    int error = 0;
    CHECK(platform::try_lock(lock, error) == platform::LockResult::acquired);
    platform::close_lock_file(lock);

    // A file of the user's hard-linked under a lock's name is no old lock
    // file: it is refused as a lock (its byte-range lock would block reads
    // of the file itself), and its DACL stays as it was.
    NativePath notes = join(dir, T("notes.txt"));
    NativePath linked = join(dir, T("other.json.lock"));
    CHECK(write_file(notes, "mine"));
    CHECK(!owner_only(notes, false));
    CHECK(CreateHardLinkW(linked.c_str(), notes.c_str(), nullptr));
    CHECK(platform::open_lock_file(linked, lock, g_foreign) == ERROR_CANT_ACCESS_FILE);
    CHECK(!owner_only(notes, false));
}

// Leftovers on Windows: whether the writer lives is whether anyone has the
// file open (deleting it is the test), whatever the pid in its name; names
// are compared as the file system compares them; and while the target is
// missing nothing goes.
void leftovers_by_open_handles()
{
    NativePath dir = fresh_dir(T("leftovers"));
    NativePath target = join(dir, T("systems.json"));
    const NativePath dead = T(".systems.json.4294967295.");
    // Under a pid that lives (this process's), but nobody has it open.
    NativePath reused =
        join(dir, T(".systems.json.") + number(own_pid()) + T(".0123456789abcdef.tmp"));
    // Made by a writer that was given the name in other letters.
    NativePath other_case = join(dir, T(".SYSTEMS.JSON.4294967295.0123456789abcdef.tmp"));
    NativePath plain = join(dir, dead + T("00000000000000aa.tmp"));
    NativePath read_only = join(dir, dead + T("00000000000000bb.tmp"));
    NativePath held = join(dir, dead + T("00000000000000cc.tmp"));
    for (const NativePath& path : {reused, other_case, plain, read_only, held}) {
        CHECK(write_file(path, "keys"));
    }
    CHECK(set_read_only(read_only));
    HANDLE reader = open_for_reading(held);
    CHECK(reader != INVALID_HANDLE_VALUE);

    // No target: a leftover may be the only copy of the list.
    platform::remove_stale_temps(target);
    CHECK(exists(plain));
    CHECK(exists(reused) && exists(other_case) && exists(read_only) && exists(held));

    CHECK(write_file(target, "old"));
    platform::remove_stale_temps(target);
    CHECK(!exists(plain));
    CHECK(!exists(reused));
    CHECK(!exists(other_case));
    CHECK(!exists(read_only));
    CHECK(exists(held)); // open: someone is using it
    close_handle(reader);
    platform::remove_stale_temps(target);
    CHECK(!exists(held));
    CHECK(list_dir(dir) == std::vector<NativePath>{T("systems.json")});
}
#endif

void long_paths()
{
    NativePath dir = fresh_dir(T("long"));
    for (int level = 0; level < 5; ++level) {
        dir = join(dir, NativePath(60, static_cast<NativePath::value_type>('a' + level)));
        CHECK(make_dir(dir));
    }
    // A name of the longest length a directory entry allows, in a directory
    // deeper than Windows' MAX_PATH (260).
    NativePath name = NativePath(platform::kNameMax - 5, 'n') + T(".json");
    NativePath target = join(dir, name);
    CHECK(target.size() > 2 * 260);
    CHECK(write_file(target, "old"));
    CHECK(read_file(target) == "old");
    {
        platform::Replacement temp;
        CHECK_OK(temp.begin(target));
        NativePath directory = temp.temp_path().substr(0, temp.temp_path().rfind(kSep));
        CHECK(directory == dir);
        CHECK(temp.temp_path().size() - dir.size() - 1 <= platform::kNameMax);
    }
    CHECK_OK(save(target, "new"));
    CHECK(read_file(target) == "new");

    NativePath lock_path;
    CHECK_OK(platform::lock_path_for(target, lock_path));
    CHECK(lock_path.size() - dir.size() - 1 <= platform::kNameMax);
    CHECK(lock_path != target);
    platform::LockFile first, second;
    int error = 0;
    CHECK_OK(platform::open_lock_file(lock_path, first, g_foreign));
    CHECK_OK(platform::open_lock_file(lock_path, second, g_foreign));
    CHECK(platform::try_lock(first, error) == platform::LockResult::acquired);
    CHECK(platform::try_lock(second, error) == platform::LockResult::busy);
    platform::close_lock_file(first);
    platform::close_lock_file(second);
    CHECK(exists(lock_path));
    platform::remove_stale_temps(target);
    CHECK(list_dir(dir).size() == 2); // the file and its lock file
}

void non_ascii_names()
{
    NativePath dir = fresh_dir(T("目录-é"));
    NativePath name = T("系统-ñ.json");
    NativePath target = join(dir, name);
    CHECK_OK(save(target, "一"));
    CHECK_OK(save(target, "二"));
    CHECK(read_file(target) == "二");
    NativePath lock_path;
    CHECK_OK(platform::lock_path_for(target, lock_path));
    platform::LockFile lock;
    int error = 0;
    CHECK_OK(platform::open_lock_file(lock_path, lock, g_foreign));
    CHECK(platform::try_lock(lock, error) == platform::LockResult::acquired);
    platform::close_lock_file(lock);
    CHECK(list_dir(dir) == (std::vector<NativePath>{name, name + T(".lock")}));
    platform::Resolved resolved;
    CHECK_OK(platform::resolve_final_link(target, resolved, g_foreign));
    CHECK(resolved.file == target);
}

// The shared name code, with both platforms' rules on either build.
void shared_names()
{
    const platform::PathRules<char> posix{"/", false};
    const platform::PathRules<char> windows{"\\/", true};
    struct Split {
        const char* path;
        bool windows;
        const char* directory;
        const char* name;
    };
    const Split splits[] = {
        {"bare.json", false, ".", "bare.json"},
        {"/systems.json", false, "/", "systems.json"},
        {"a/b/c.json", false, "a/b", "c.json"},
        {"a\\b.json", false, ".", "a\\b.json"},
        {"c:/x.json", false, "c:", "x.json"},
        {"C:\\x.json", true, "C:\\", "x.json"},
        {"C:/x.json", true, "C:/", "x.json"},
        {"a\\b/c.json", true, "a\\b", "c.json"},
        {"\\x.json", true, "\\", "x.json"},
        {"bare.json", true, ".", "bare.json"},
        // Drive-relative: a name in the drive's current directory.
        {"C:systems.json", true, "C:", "systems.json"},
        {"C:dir", true, "C:", "dir"},
        {"C:dir\\x.json", true, "C:dir", "x.json"},
        // Shares, the "\\?\" forms, forward slashes: a root keeps its separator.
        {"\\\\server\\share\\dir", true, "\\\\server\\share\\", "dir"},
        {"\\\\server\\share\\dir\\x.json", true, "\\\\server\\share\\dir", "x.json"},
        {"//server/share/x.json", true, "//server/share/", "x.json"},
        {"\\\\?\\C:\\x.json", true, "\\\\?\\C:\\", "x.json"},
        {"\\\\?\\C:\\d\\x.json", true, "\\\\?\\C:\\d", "x.json"},
        {"\\\\?\\UNC\\server\\share\\x.json", true, "\\\\?\\UNC\\server\\share\\", "x.json"},
        {"\\\\?\\UNC\\server\\share\\d\\x.json", true, "\\\\?\\UNC\\server\\share\\d", "x.json"},
        {"C:/d/x.json", true, "C:/d", "x.json"},
        {"//x.json", false, "/", "x.json"},
    };
    for (const Split& split : splits) {
        std::string directory, name;
        platform::split_path(std::string(split.path), split.windows ? windows : posix, directory,
                             name);
        CHECK(directory == split.directory && name == split.name);
        if (directory != split.directory || name != split.name) {
            std::fprintf(stderr, "  split %s: %s | %s\n", split.path, directory.c_str(),
                         name.c_str());
        }
    }
    // Joining a split path gives it back, for a directory that was there.
    struct Join {
        const char* directory;
        bool windows;
        const char* joined;
    };
    const Join joins[] = {
        {"C:", true, "C:x"},
        {"C:\\", true, "C:\\x"},
        {"d", true, "d\\x"},
        {"C:/d/", true, "C:/d/x"},
        {"\\\\server\\share\\", true, "\\\\server\\share\\x"},
        {"\\\\server\\share", true, "\\\\server\\share\\x"},
        {"/", false, "/x"},
        {"d", false, "d/x"},
        {"c:", false, "c:/x"},
    };
    for (const Join& join : joins) {
        CHECK(platform::join_path(std::string(join.directory), std::string("x"),
                                  join.windows ? windows : posix) == join.joined);
    }
    CHECK(platform::lock_path_beside(std::string("C:systems.json"), windows) ==
          "C:systems.json.lock");
    CHECK(platform::lock_path_beside(std::string("d/s.json"), posix) == "d/s.json.lock");
    CHECK(platform::lock_path_beside(std::wstring(L"C:\\s.json"), {L"\\/", true}) ==
          L"C:\\s.json.lock");
    CHECK(platform::temp_prefix(std::string("s.json")) == ".s.json.");

    const std::uint64_t max_pid = 2147483647;
    CHECK(platform::temp_writer("42.0123456789abcdef.tmp", max_pid) == 42);
    CHECK(platform::temp_writer(L"42.0123456789abcdef.tmp", max_pid) == 42);
    CHECK(platform::temp_writer("2147483647.0123456789abcdef.tmp", max_pid) == 2147483647);
    CHECK(platform::temp_writer("4294967295.0123456789abcdef.tmp", 4294967295u) == 4294967295u);
    for (const char* odd :
         {"", "42", "42.0123456789abcdef", "42.0123456789abcdef.tmpx", "42.0123456789abcdef.tm",
          "42.0123456789ABCDEF.tmp", "42.0123456789abcde.tmp", "0.0123456789abcdef.tmp",
          "2147483648.0123456789abcdef.tmp", "12345678901.0123456789abcdef.tmp",
          ".0123456789abcdef.tmp", "x42.0123456789abcdef.tmp"}) {
        CHECK(platform::temp_writer(odd, max_pid) == 0);
    }
}

// C++ exceptions of the layer's own code, as error codes.
void exceptions_as_error_codes()
{
    CHECK(platform::error_code_of([] { return 7; }) == 7);
    CHECK(platform::error_code_of([]() -> int { throw std::bad_alloc(); }) == platform::kNoMemory);
    CHECK(platform::error_code_of([]() -> int { throw std::length_error("long"); }) ==
          platform::kUnexpectedError);
    CHECK(platform::error_code_of([]() -> int { throw 1; }) == platform::kUnexpectedError);
    CHECK(platform::kUnexpectedError != platform::kNoMemory && platform::kUnexpectedError != 0);
}

void run(const char* name, void (*test)())
{
    g_test = name;
    int before = g_failures;
    test();
    std::printf("%s %s\n", g_failures == before ? "ok  " : "FAIL", name);
    std::fflush(stdout);
}

int run_all()
{
    // Wine reuses small process ids: count on until a name is free.
    g_root = T("platform-test-") + number(own_pid());
    for (unsigned long n = 1; n < 100 && exists(g_root); ++n) {
        g_root = T("platform-test-") + number(own_pid()) + T("-") + number(n);
    }
    if (!make_dir(g_root)) {
        std::fprintf(stderr, "cannot make %s\n", narrow(g_root).c_str());
        return 2;
    }
    run("temporary file beside the target", temp_beside_target);
    run("write, sync and replace through the handle", write_sync_replace);
    run("replace a read-only target", replace_read_only);
    run("replace a target open for reading", replace_while_read);
    run("never through a link", link_free);
    run("lock held by one handle, refused to another", lock_between_handles);
    run("lock released when its holder dies", lock_dies_with_holder);
    run("lock waited for in the blocking call", lock_wait_until_released);
    run("lock file named as the file system names the file", lock_names);
    run("dead writers' temporary files removed", stale_temps);
#ifdef _WIN32
    run("flushed before the rename, closed at once after it", flush_rename_close);
    run("rename refusals: fallback, at once, sharing waited out", rename_refusals);
    run("a read-only lock file locks", read_only_lock_file);
    run("an old lock file made owner-only", old_lock_file_restricted);
    run("leftovers: open handles, case, missing target", leftovers_by_open_handles);
#endif
    run("paths beyond MAX_PATH, names of NAME_MAX", long_paths);
    run("non-ASCII names", non_ascii_names);
    run("shared name code, both platforms' rules", shared_names);
    run("C++ exceptions as error codes", exceptions_as_error_codes);
    std::printf("%d checks, %d failed\n", g_checks, g_failures);
    return g_failures == 0 ? 0 : 1;
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv)
{
    if (argc == 4 && std::wcscmp(argv[1], L"child") == 0) {
        std::string mode = narrow(argv[2]);
        return run_child(mode.c_str(), argv[3]);
    }
    return run_all();
}
#else
int main()
{
    return run_all();
}
#endif

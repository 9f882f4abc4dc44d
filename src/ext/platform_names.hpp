// platform_names.hpp - the names the platform layer makes, reads and takes
// apart, the same on every platform.
//
// Templates over the string type of native paths (std::string of bytes on
// POSIX, std::wstring of UTF-16 units on Windows), so that platform_posix.cpp
// and platform_win.cpp share one definition of each and keep only their
// operating-system calls.  No Python header and no system header: what
// differs between the platforms comes in as a PathRules value
// (platform.hpp's kPathRules).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace quelmo::platform {

// The longest name one directory entry may have, in native code units
// (bytes on POSIX, UTF-16 units on Windows).  Every name the store or the
// lock makes fits it, whatever the length of the target's own name.
inline constexpr std::size_t kNameMax = 255;

// How a platform writes paths.
template <class Char> struct PathRules {
    // The characters that end a directory's name in a path; the first one
    // is the one this module writes.
    const Char* separators;
    // Whether paths may start with a drive or a share, as on Windows: "C:\\"
    // (the drive's root), "C:" alone (the drive's current directory, so
    // "C:name" is a name in that directory), "\\\\server\\share\\" and the
    // "\\\\?\\" forms of either.
    bool drive_roots;
};

namespace names_detail {

template <class Char> bool is_separator(Char c, const PathRules<Char>& rules) noexcept
{
    for (const Char* s = rules.separators; *s != Char(0); ++s) {
        if (c == *s) {
            return true;
        }
    }
    return false;
}

template <class Char> bool is_letter(Char c) noexcept
{
    return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z'));
}

// The position of the first separator at or after `from`, or the size.
template <class String>
std::size_t next_separator(const String& path, std::size_t from,
                           const PathRules<typename String::value_type>& rules) noexcept
{
    while (from < path.size() && !is_separator(path[from], rules)) {
        ++from;
    }
    return from;
}

// "server\\share\\" from `from` on: the end of that part, its separator
// included when there is one.
template <class String>
std::size_t share_end(const String& path, std::size_t from,
                      const PathRules<typename String::value_type>& rules) noexcept
{
    std::size_t end = next_separator(path, from, rules);
    end = next_separator(path, end < path.size() ? end + 1 : end, rules);
    return end < path.size() ? end + 1 : end;
}

} // namespace names_detail

// The length of the part of `path` that names where it starts, which a
// directory keeps when the rest is taken away: "/" on POSIX; on Windows
// "C:\\", "C:", "\\", "\\\\server\\share\\", "\\\\?\\C:\\", "\\\\?\\UNC\\server\\share\\"
// (either slash), or 0 for a relative path.
template <class String>
std::size_t root_length(const String& path,
                        const PathRules<typename String::value_type>& rules) noexcept
{
    using Char = typename String::value_type;
    using names_detail::is_separator;
    const std::size_t size = path.size();
    if (!rules.drive_roots) {
        return size > 0 && is_separator(path[0], rules) ? 1 : 0;
    }
    auto drive = [&](std::size_t at) -> std::size_t {
        if (size >= at + 2 && names_detail::is_letter(path[at]) && path[at + 1] == Char(':')) {
            return size > at + 2 && is_separator(path[at + 2], rules) ? at + 3 : at + 2;
        }
        return 0;
    };
    if (size >= 2 && is_separator(path[0], rules) && is_separator(path[1], rules)) {
        // "\\\\?\\" and "\\\\.\\": a drive, "UNC\\server\\share\\" or a device name.
        if (size >= 4 && (path[2] == Char('?') || path[2] == Char('.')) &&
            is_separator(path[3], rules)) {
            if (std::size_t end = drive(4)) {
                return end;
            }
            if (size >= 8 && (path[4] == Char('U') || path[4] == Char('u')) &&
                (path[5] == Char('N') || path[5] == Char('n')) &&
                (path[6] == Char('C') || path[6] == Char('c')) && is_separator(path[7], rules)) {
                return names_detail::share_end(path, 8, rules);
            }
            std::size_t end = names_detail::next_separator(path, 4, rules);
            return end < size ? end + 1 : end;
        }
        return names_detail::share_end(path, 2, rules); // \\server\share\ .
    }
    if (std::size_t end = drive(0)) {
        return end;
    }
    return size > 0 && is_separator(path[0], rules) ? 1 : 0;
}

// A 64-bit FNV-1a hash of a name's code units: the same name always gives
// the same hash.
template <class String> std::uint64_t name_hash(const String& name) noexcept
{
    std::uint64_t hash = 1469598103934665603ull; // FNV-1a
    using Unit = std::make_unsigned_t<typename String::value_type>;
    for (auto unit : name) {
        hash = (hash ^ static_cast<std::uint64_t>(static_cast<Unit>(unit))) * 1099511628211ull;
    }
    return hash;
}

// `name` itself when it has at most `room` code units, otherwise its first
// room - 17 units, "~" and 16 hex digits of a hash of the whole name: the
// same long name always gives the same short one.  May throw bad_alloc.
template <class String> String fit_name(const String& name, std::size_t room)
{
    if (name.size() <= room) {
        return name;
    }
    const std::uint64_t hash = name_hash(name);
    String fitted = name.substr(0, room - 17);
    fitted += static_cast<typename String::value_type>('~');
    for (int shift = 60; shift >= 0; shift -= 4) {
        fitted +=
            static_cast<typename String::value_type>("0123456789abcdef"[(hash >> shift) & 15]);
    }
    return fitted;
}

// `text` (ASCII) appended to `out`, in the code units of String.
template <class String> void append_ascii(String& out, const char* text)
{
    for (; *text != '\0'; ++text) {
        out += static_cast<typename String::value_type>(*text);
    }
}

// Directory part and last component of `path` ("." and the path for a bare
// name; a root keeps its separator, and a drive-relative "C:name" is the
// name in "C:").  May throw bad_alloc.
template <class String>
void split_path(const String& path, const PathRules<typename String::value_type>& rules,
                String& directory, String& name)
{
    using Char = typename String::value_type;
    const std::size_t root = root_length(path, rules);
    std::size_t slash = path.size();
    while (slash > root && !names_detail::is_separator(path[slash - 1], rules)) {
        --slash;
    }
    if (slash == 0) {
        directory = String(1, static_cast<Char>('.'));
        name = path;
        return;
    }
    // The separator before the name ends the directory unless it is the
    // root's own.
    directory = path.substr(0, slash > root ? slash - 1 : slash);
    name = path.substr(slash);
}

// `name` in `directory`: joined by the first separator of `rules`, unless
// the directory already ends in one or is a drive's current directory
// ("C:"), where a separator would name the root instead.  May throw
// bad_alloc.
template <class String>
String join_path(const String& directory, const String& name,
                 const PathRules<typename String::value_type>& rules)
{
    using Char = typename String::value_type;
    const bool drive_relative = rules.drive_roots && !directory.empty() &&
                                directory.back() == Char(':') &&
                                root_length(directory, rules) == directory.size();
    String joined = directory;
    if (!directory.empty() && !names_detail::is_separator(directory.back(), rules) &&
        !drive_relative) {
        joined += rules.separators[0];
    }
    joined += name;
    return joined;
}

// --- temporary names ------------------------------------------------------------
//
// ".<stem>.<pid>.<16 hex digits>.tmp": the stem is the target's name, cut
// and hashed (fit_name) when the whole would not fit in one directory entry;
// the pid names the writer, for remove_stale_temps; the hex digits are
// random, so that another user cannot guess the next name.

// Room for the stem: the name less the dots, a pid of up to 10 digits, the
// hex digits and ".tmp".
inline constexpr std::size_t kTempRoom = kNameMax - (1 + 1 + 10 + 1 + 16 + 4);

// ".<stem>." for the target named `target_name`; may throw bad_alloc.
template <class String> String temp_prefix(const String& target_name)
{
    String prefix;
    append_ascii(prefix, ".");
    prefix += fit_name(target_name, kTempRoom);
    append_ascii(prefix, ".");
    return prefix;
}

// Parses "<pid>.<16 hex>.tmp" (the part of a name after temp_prefix): the
// writer's process id, or 0 when `rest` is not of that form or the pid is
// not in 1..max_pid.
template <class Char> std::uint64_t temp_writer(const Char* rest, std::uint64_t max_pid) noexcept
{
    std::uint64_t pid = 0;
    int digits = 0;
    for (; *rest >= Char('0') && *rest <= Char('9'); ++rest, ++digits) {
        if (digits == 10) {
            return 0;
        }
        pid = pid * 10 + static_cast<std::uint64_t>(*rest - Char('0'));
    }
    if (digits == 0 || *rest++ != Char('.') || pid == 0 || pid > max_pid) {
        return 0;
    }
    for (int i = 0; i < 16; ++i, ++rest) {
        if (!((*rest >= Char('0') && *rest <= Char('9')) ||
              (*rest >= Char('a') && *rest <= Char('f')))) {
            return 0;
        }
    }
    for (const char* suffix = ".tmp"; *suffix != '\0'; ++suffix, ++rest) {
        if (*rest != Char(*suffix)) {
            return 0;
        }
    }
    return *rest == Char('\0') ? pid : 0;
}

// --- the writers' lock ----------------------------------------------------------------

// "<name>.lock" beside `target`, with the name cut and hashed (fit_name)
// when the whole would not fit in one directory entry.  May throw
// bad_alloc.
template <class String>
String lock_path_beside(const String& target, const PathRules<typename String::value_type>& rules)
{
    String directory, name;
    split_path(target, rules, directory, name);
    String lock_path = target.substr(0, target.size() - name.size());
    lock_path += fit_name(name, kNameMax - 5);
    append_ascii(lock_path, ".lock");
    return lock_path;
}

} // namespace quelmo::platform

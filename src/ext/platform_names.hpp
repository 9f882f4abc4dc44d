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
    // The characters that end a directory's name in a path.
    const Char* separators;
    // Whether a "X:" before the last separator makes it a drive's root:
    // the directory of "C:\\name" is "C:\\", never "C:", which means the
    // drive's current directory.
    bool drive_roots;
};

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
// name; a root keeps its separator).  May throw bad_alloc.
template <class String>
void split_path(const String& path, const PathRules<typename String::value_type>& rules,
                String& directory, String& name)
{
    using Char = typename String::value_type;
    std::size_t slash = path.find_last_of(rules.separators);
    if (slash == String::npos) {
        directory = String(1, static_cast<Char>('.'));
        name = path;
        return;
    }
    bool root = slash == 0 || (rules.drive_roots && path[slash - 1] == static_cast<Char>(':'));
    directory = path.substr(0, root ? slash + 1 : slash);
    name = path.substr(slash + 1);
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

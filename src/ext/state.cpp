// state.cpp - the single ProcessState and its constant strings.
#include "compat.hpp"

#include "state.hpp"

namespace quelmo {

ProcessState g_state;

int init_strings()
{
    for (int i = 0; i < kStringCount; ++i) {
        if (g_state.strings[i] != nullptr) {
            continue;
        }
        PyObject* s = PyUnicode_FromString(kStringTexts[i]);
        if (s == nullptr) {
            return -1;
        }
        PyUnicode_InternInPlace(&s);
        g_state.strings[i] = s;
    }
    return 0;
}

} // namespace quelmo

// When a program's steps end (its start-up; a run, from the press to its
// message), for the benchmarks. A build that defines VP_STEP_TIMING (the
// bench's timed copy of the installer, and its bare windows) keeps the time
// each named step ended, on the performance counter every process shares, and
// writes them at exit to the file that VP_STEP_MARKS names, one
// "name milliseconds" line each; every other build, the installer's
// included, compiles a mark to nothing.
#pragma once

#ifdef VP_STEP_TIMING

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace step_timing {

struct Mark {
    const char* name;
    double ms;
};

inline Mark marks[16];
inline int count = 0;

}  // namespace step_timing

// The first time only: a step such as painting comes again later.
inline void StepMark(const char* name) {
    using namespace step_timing;
    for (int i = 0; i < count; ++i)
        if (std::strcmp(marks[i].name, name) == 0) return;
    if (count == static_cast<int>(sizeof(marks) / sizeof(marks[0]))) return;
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    marks[count++] = {name, static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart)};
}

// Written at exit, not as they come: a file write would add to the next step.
inline void SaveStepMarks() {
    using namespace step_timing;
    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("VP_STEP_MARKS", path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    if (std::FILE* file = std::fopen(path, "w")) {
        for (int i = 0; i < count; ++i) std::fprintf(file, "%s %.3f\n", marks[i].name, marks[i].ms);
        std::fclose(file);
    }
}

#else

inline void StepMark(const char*) {}
inline void SaveStepMarks() {}

#endif

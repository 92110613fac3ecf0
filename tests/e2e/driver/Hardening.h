// What hardening scenarios add to a run: the installer started from a copy
// in a folder of the scenario's (run-from), Wine told to look for the named
// DLLs next to that exe as Windows would (dll-override), files held open
// without sharing while it runs (locked), and folders that must hold nothing
// the scenario does not name (expect-nothing-else).
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/driver/Scenario.h"
#include "win/Owners.h"

// The bytes of the trap DLL (byte source "trap:").
std::string TrapBytes(const std::wstring& trapDll);

// Set up after the prefix was prepared; undone when it goes, before the files are checked.
class HardenedRun {
public:
    HardenedRun(const Scenario& scenario, const std::wstring& exe);
    ~HardenedRun();
    HardenedRun(const HardenedRun&) = delete;
    HardenedRun& operator=(const HardenedRun&) = delete;
    // The exe to start: the copy under run-from, or the given one.
    const std::wstring& Exe() const { return exe_; }

private:
    std::wstring exe_;
    std::wstring overrideKey_;
    std::vector<std::wstring> overrides_;
    std::vector<unique_hfile> locks_;
};

// Every file below dir, with dir's path in front, sub-folders included.
void ListFiles(const std::wstring& dir, std::vector<std::wstring>& out);

// Reports every file below an expect-nothing-else folder that neither a setup
// line, an expect-file line nor the run-from copy of exe names; returns how many folders failed.
int CheckNothingElse(const Scenario& scenario, const std::wstring& exe, const std::string& scenarioName,
                     void (*print)(const std::string&));

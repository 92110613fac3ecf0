// The machine's journal key: 32 random bytes made once, kept in a registry
// key under HKLM that only administrators and the system may open. A run
// signs its journal with it, and recovery believes a journal only when the
// signature holds: another user of the machine can plant files in a game
// folder they may write, but can neither read the key nor forge a journal.
// Unlike a file's permissions this holds where the game's volume keeps none
// (FAT, exFAT, a network share, Wine's and Proton's prefixes).
#pragma once
#include <windows.h>

#include <array>
#include <cstdint>

using JournalKey = std::array<std::uint8_t, 32>;

// Where the key is kept (the 64-bit view on 64-bit Windows, so that the 32-bit
// installer and a 64-bit one share it).
inline constexpr wchar_t kJournalKeyPath[] = L"SOFTWARE\\vantroPatch";
inline constexpr wchar_t kJournalKeyValue[] = L"JournalKey";

// The key, made on first use; false with the system's error where it can be
// neither read nor made (a process without administrator rights), and `key`
// left as it was.
bool MachineJournalKey(JournalKey& key, DWORD& error);

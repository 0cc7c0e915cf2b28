// kernel32: file names between the game (code page 1252 bytes) and the host
// (UTF-8). The game's names reach the host as UTF-8 in composed form (NFC),
// which every host disk takes (exFAT and macOS's disks refuse other bytes);
// host names come back to the game in code page 1252, whatever form the
// host hands them out in (macOS gives decomposed ones). The only code that
// calls the Unicode library.
#pragma once

#include <string>

#include "runtime/contract/export.h"

namespace talvo::names {

// A guest name as the host name it is made under: UTF-8, NFC.
TALVO_RUNTIME_API std::string ToHost(const std::string& guest);

// A host name as the game's ANSI functions list it: UTF-8 (in any normal
// form) composed and each character as its code page 1252 byte; one the
// code page lacks as the best fit Windows' conversions use by default (the
// letter it is built on, "ā" as "a"), else '?'. A name that is not UTF-8,
// as data folders from before hold, is taken as code page 1252 bytes.
TALVO_RUNTIME_API std::string ToGuest(const std::string& host);

// The key under which two host names of a folder are one name to the
// game: composed and case-folded, whatever their form and case.
TALVO_RUNTIME_API std::string Key(const std::string& host);

// A guest name (code page 1252) with each character case-folded as Key
// folds it, kept in the code page (a fold the code page lacks leaves the
// character as it is): two guest names are one name to Key exactly when
// their folds are equal, and a mask matches a fold character for character.
TALVO_RUNTIME_API std::string Fold(const std::string& guest);

// Whether every byte of s is ASCII.
TALVO_RUNTIME_API bool Ascii(const std::string& s);

}  // namespace talvo::names

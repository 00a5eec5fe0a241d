// Profile (INI) files: GetPrivateProfileIntA, GetPrivateProfileStringA and
// WritePrivateProfileStringA. The POSIX side reads CR LF and LF line ends
// alike, matches section and key names ignoring letter case, and writes
// the whole file back on every change.
#pragma once

namespace platform {

// The value of key in section as a number: leading blanks skipped, an
// optional sign, then decimal digits (or 0x hex) up to the first other
// character; text that does not begin with a number gives 0. A key that
// is missing or has an empty value gives defaultValue.
unsigned ProfileInt(const char* section, const char* key, int defaultValue, const char* path);

// Copies the value of key in section (blanks around it and one pair of
// enclosing quotes removed) into buffer, or defaultValue when the key or
// the file is missing, cut to size - 1 characters and NUL-terminated.
// Returns the characters copied without the NUL. A null key lists the
// section's keys, a null section the file's sections, each NUL-terminated
// with a second NUL at the end (size - 2 when they had to be cut).
unsigned long ProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                            unsigned long size, const char* path);

// Sets key in section to value, adding the section and the file when
// missing; a null value deletes the key, a null key the section. With
// section, key and value all null the cached file is written out. False
// with the last error set on failure.
bool WriteProfileEntry(const char* section, const char* key, const char* value, const char* path);

} // namespace platform

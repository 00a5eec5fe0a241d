// The module's own file: its instance handle and path.
#pragma once

namespace platform {

// Recorded by the library's entry routine on every call; null in programs,
// where it stands for the executable itself.
void RecordModuleInstance(void* instance);
void* ModuleInstance();

// GetModuleFileNameA for the instance (null: the executable) into a buffer
// of the given size. Returns the length, or 0 with the last error set.
unsigned long ModuleFileName(void* instance, char* buffer, unsigned long size);

} // namespace platform

#pragma once
// Symbols of the shared libraries are hidden unless marked; this marks the public API.
#define DM_API __attribute__((visibility("default")))

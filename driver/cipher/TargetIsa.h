// Compiles the code between QBX_TARGET_BEGIN("isa") and QBX_TARGET_END() for an instruction set
// extension, leaving the rest of the file (and the headers included before it) portable. gcc and
// clang each take their own pragma for it.
#pragma once

#define QBX_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define QBX_TARGET_BEGIN(isa) QBX_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define QBX_TARGET_END() QBX_PRAGMA(clang attribute pop)
#else
#define QBX_TARGET_BEGIN(isa) QBX_PRAGMA(GCC push_options) QBX_PRAGMA(GCC target(isa))
#define QBX_TARGET_END() QBX_PRAGMA(GCC pop_options)
#endif

// Basic CE types, as the module sees them on every build.
// On a CE build these come from the SDK; on the host they are fixed here so
// that record layouts match the target's (32-bit DWORD/BOOL/LONG, 16-bit WCHAR).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef uint8_t* PBYTE;
typedef uint8_t* LPBYTE;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef uint16_t* PUSHORT;
typedef uint32_t DWORD;
typedef uint32_t* PDWORD;
typedef uint32_t* LPDWORD;
typedef uint32_t ULONG;
typedef uint32_t* PULONG;
typedef int32_t LONG;
typedef int32_t* PLONG;
typedef int32_t BOOL;
typedef int32_t* PBOOL;
typedef int32_t INT;
typedef uint32_t UINT;
typedef char CHAR;
typedef char16_t WCHAR;
typedef WCHAR TCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPTSTR;
typedef const WCHAR* LPCTSTR;
typedef const char* LPCSTR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE HKEY;
typedef HKEY* PHKEY;
typedef HANDLE HLOCAL;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef DWORD REGSAM;

// The calling convention of the API's callbacks (thread routines) on a 32-bit x86
// target. The host calls every routine the same way, so here it is empty; the compile
// check against a real SDK is what catches a routine declared without it.
#define WINAPI
#define VOID void
#define CONST const
#define IN
#define OUT
#define OPTIONAL

// Wide literals: one macro so that the same source compiles for the target.
#define CE_WIDEN2(x) u##x
#define TEXT(x) CE_WIDEN2(x)
#define _T(x) CE_WIDEN2(x)

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define MAXDWORD 0xFFFFFFFFu

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

#define CONTAINING_RECORD(address, type, field) ((type*)((char*)(address)-offsetof(type, field)))

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOL IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY b = entry->Blink;
    PLIST_ENTRY f = entry->Flink;
    b->Flink = f;
    f->Blink = b;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY f = head->Flink;
    entry->Flink = f;
    entry->Blink = head;
    f->Blink = entry;
    head->Flink = entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY b = head->Blink;
    entry->Flink = head;
    entry->Blink = b;
    b->Flink = entry;
    head->Blink = entry;
}

// Wide-string helpers over 16-bit WCHAR (the C library's wcs* work on wchar_t).
inline size_t wcslen(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}
inline WCHAR* wcscpy(WCHAR* dst, const WCHAR* src) {
    WCHAR* d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}
inline int wcscmp(const WCHAR* a, const WCHAR* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return (int)*a - (int)*b;
}

# 32-bit x86 build on a 64-bit Debian host (g++-multilib and the :i386 -dev packages),
# so that pointers, long and DWORD_PTR are 32 bits wide as on the device.
# The programs still run on this machine, so this is not a cross build.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SYSTEM_PROCESSOR i686)

# find_package and find_library look in /usr/lib/i386-linux-gnu only: a 64-bit
# library found by accident would only fail at link time.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake /lib/x86_64-linux-gnu /usr/lib64 /lib64)

# The network server's protocol layer as a library of its own, linked by dmrhost, by
# its unit tests and by the fuzz target (a CMake project of its own, which includes this
# file too). Wants TELNET_INCLUDE_DIR, TELNET_LIBRARY and DMR_CE_INCLUDE (the CE
# declarations) set first; headers are named "serve/rfc2217.h".
add_library(rfc2217 STATIC ${CMAKE_CURRENT_LIST_DIR}/rfc2217.cpp)
target_include_directories(rfc2217 PUBLIC ${CMAKE_CURRENT_LIST_DIR}/.. ${DMR_CE_INCLUDE})
target_include_directories(rfc2217 SYSTEM PUBLIC ${TELNET_INCLUDE_DIR})
target_link_libraries(rfc2217 PUBLIC ${TELNET_LIBRARY})

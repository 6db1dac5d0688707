// Fault injection (census.cpp): each point that can run out of resources asks first.
#pragma once

namespace host::detail {

// True when this allocation / object creation is to fail.
bool ShouldFailAllocation();
bool ShouldFailObjectCreation();

}  // namespace host::detail
